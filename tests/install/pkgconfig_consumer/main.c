/* An out-of-tree consumer built with the flags from pkg-config. */
#include <stdio.h>
#include <string.h>

#include <TarnwellMessageBroker.h>

int main(void) {
    /* Room for the 36 characters of a UUID and the terminating null. */
    char uuid[37];
    vrel_MessageBroker_Subscriber subscriber;
    /* Making a UUID needs no broker, so it comes before init. Each step has its own exit code,
       which tells which call failed. */
    if (vrel_MessageBroker_makeUUIDv4(uuid) != vrel_MessageBroker_Ret_Success || strlen(uuid) != 36) return 1;
    if (vrel_MessageBroker_init() != vrel_MessageBroker_Ret_Success) return 2;
    if (vrel_MessageBroker_destroySubscriber(&subscriber) == vrel_MessageBroker_Ret_Failure) return 3;
    if (vrel_MessageBroker_terminate() != vrel_MessageBroker_Ret_Success) return 4;
    printf("pkg-config consumer made %s\n", uuid);
    return 0;
}
