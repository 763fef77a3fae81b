#include "Refusal.h"

namespace vrel::Bridges {

// The key function: the type's vtable and typeinfo are made here only.
Refusal::~Refusal() = default;

}  // namespace vrel::Bridges
