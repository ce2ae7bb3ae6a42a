// The service: the HTTP endpoint of the boxes, the ledger's writer and the
// metrics page.
#pragma once

#include "config.h"
#include "ledger.h"

#include <memory>

namespace stb::factory {

// Serves until SIGTERM or SIGINT (blocked by the caller in every thread),
// then finishes the exchanges in flight. Returns the exit status.
int serve(const Config& config, std::unique_ptr<Ledger> writer);

}  // namespace stb::factory
