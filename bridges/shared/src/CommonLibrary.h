// The bridges' common library, libTarnwellBridgeCommon: the part of the
// bridges that must exist once per process, whichever bridge libraries the
// process loads and however (linked, or dlopen'ed with RTLD_LOCAL by
// plug-ins): the import registry with the origin id (ImportRegistry.h) and
// the refusal error it throws (Refusal.h). Each bridge library has the
// library's SONAME as DT_NEEDED, so the loader maps it once and every
// bridge reaches the same registry.
//
// Everything is hidden by default; what carries TMB_BRIDGE_COMMON_API is
// visible, and common.map lets only the registry's members and the
// refusal's type leave the library. The interface is the bridges' own, of
// one release: the packages tie the bridges to the common library of the
// same version.
#pragma once

#define TMB_BRIDGE_COMMON_API __attribute__((visibility("default")))
