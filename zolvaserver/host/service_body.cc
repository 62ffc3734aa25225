/*
 * Keeps the installed body in one atomic pointer that threads share.
 */
#include "zolvaserver/host/service_body.h"

#include <atomic>

namespace zolva {

namespace {
std::atomic<ServiceBody*> body{nullptr};
}

ServiceBody* service_body() {
  return body.load();
}
void set_service_body(ServiceBody* b) {
  body = b;
}

}  // namespace zolva
