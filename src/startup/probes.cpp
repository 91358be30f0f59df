/*
 * Both probes answer from memory without calling the mail server, so neither reports its outage.
 */
#include "startup/probes.hpp"

namespace keldmarch_mail {

Task<Answer> liveness(tenant::Gateway&, Request&) {
    co_return Answer::empty(204);
}

Task<Answer> readiness(tenant::Gateway& state, Request&) {
    co_return Answer::empty(state.flow && state.org_domain ? 204 : 503);
}

}  // namespace keldmarch_mail
