// Provisioning jobs: none are run by this build yet.
#include "app/app.hpp"

namespace app {

struct JobState {};

void App::buildProvisionRoutes() {}

base::json::J App::jobView() { return nullptr; }

base::json::J App::setupPlan() {
  base::json::J plan = base::json::J::object();
  plan["domain"] = nullptr;
  plan["plain"] = nullptr;
  return plan;
}

void App::cancelJob() {}

std::pair<std::string, base::Time> App::jobHostAndStart() { return {}; }

}  // namespace app
