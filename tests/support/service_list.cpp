#include "tests/support/service_list.h"

#include "common/runtime/runtime.h"

namespace testsupport {

void freeServiceList() {
    for (sshhandler_service *s = sshhandler_service_next(nullptr); s;) {
        sshhandler_service *next = sshhandler_service_next(s);
        sshhandler_service_free(s);
        s = next;
    }
    sshhandler_services = nullptr; // freed: nothing to keep
    sshhandler_service_clear();
}

} // namespace testsupport
