/* An out-of-tree consumer of the NATS bridge: the header (as C99), the
   library and a start that is refused (nothing here needs a network). */
#include <stdio.h>
#include <string.h>

#include <TarnwellMessageBroker.h>
#include <TarnwellNatsBridge.h>

int main(void) {
    const char* const prefixes[] = {"data"};
    const char* const urls[] = {"nats://127.0.0.1:4222"};
    vrel_NatsBridge_Config config;
    vrel_NatsBridge* bridge = NULL;
    char error[256] = "";
    vrel_MessageBroker_init();
    vrel_NatsBridge_defaultConfig(&config);
    config.urls = urls;
    config.urlCount = 1;
    config.subjectNamespace = "a..b";
    config.exportPrefixes = prefixes;
    config.exportPrefixCount = 1;
    if (vrel_NatsBridge_start(&config, &bridge, error, sizeof error) != vrel_NatsBridge_Ret_Refused) return 1;
    vrel_MessageBroker_terminate();
    printf("NATS bridge consumer refused as it should: %s\n", error);
    return strstr(error, "namespace") != NULL && vrel_NatsBridge_version() == TARNWELL_NATS_BRIDGE_VERSION ? 0 : 1;
}
