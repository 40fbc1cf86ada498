// The web server's server lookup: "/phpapi/cGetserverIp.php" answers the PTT
// server addresses separated by ";". The reply (body and status) is settable
// from any thread, so tests can serve error pages and short lists.
#pragma once

#include <memory>
#include <string>

#include "tools/sim/http_server.h"

namespace sim {

inline constexpr const char* kServerLookupPath = "/phpapi/cGetserverIp.php";

class ServerLookup {
 public:
  // Installs the handler on server; the handler shares the reply state, so
  // it stays valid after this object is gone.
  ServerLookup(HttpServer& server, std::string reply);
  void SetReply(std::string body, int status = 200);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sim
