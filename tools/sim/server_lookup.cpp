/*
 * Serves a settable reply at kServerLookupPath of an HttpServer. The registered handler captures a
 * shared_ptr to State, so body and status live as long as the handler does, and SetReply and each
 * request use the same mutex.
 */
#include "tools/sim/server_lookup.h"

#include <mutex>

namespace sim {

struct ServerLookup::State {
  std::mutex mu;
  std::string body;
  int status = 200;
};

ServerLookup::ServerLookup(HttpServer& server, std::string reply) : state_(std::make_shared<State>()) {
  state_->body = std::move(reply);
  std::shared_ptr<State> state = state_;
  server.Handle(kServerLookupPath, [state](const HttpRequest&) {
    std::lock_guard<std::mutex> lock(state->mu);
    HttpResponse rep;
    rep.status = state->status;
    rep.content_type = "text/html; charset=utf-8";
    rep.body = state->body;
    return rep;
  });
}

void ServerLookup::SetReply(std::string body, int status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->body = std::move(body);
  state_->status = status;
}

}  // namespace sim
