/*
 * Builds the net::plan behind connect_plan in three ways, and lets one plan take over another's
 * budget.
 */
#include "download/session/connect_plan.hpp"

#include "download/net/plan.hpp"

namespace wsd {

connect_plan::connect_plan(const connection_settings& settings)
    : plan_(std::make_unique<net::plan>(settings)) {}

connect_plan::connect_plan(const connection_settings& settings, const connect_plan& tls_of)
    : plan_(std::make_unique<net::plan>(settings, tls_of.plan_->tls_shared)) {}

connect_plan::connect_plan(const connection_settings& settings,
                           const std::vector<std::string>& uris)
    : plan_(std::make_unique<net::plan>(settings, uris)) {}

// Defined here, where net::plan is complete: the unique_ptr cannot delete the type that the header
// only declares.
connect_plan::~connect_plan() = default;

void connect_plan::share_budget_of(const connect_plan& other) {
    plan_->budget = other.plan_->budget;
}

} // namespace wsd
