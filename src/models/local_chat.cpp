/*
 * Sends a chat to the local chat server, for a whole reply or token by token. Both functions
 * refuse while paused, then obtain the server's port and pid, pass the pid along with the request
 * and report a failed exchange through chat_server_port_doubt.
 */
#include "models/local_chat.h"

#include "models/kitchen.h"
#include "models/local_server.h"

namespace korvane {

Result<LocalChatReply> local_chat_completion(const std::atomic<bool>& paused, const std::vector<ChatMessage>& messages,
                                             const std::optional<std::string>& grammar,
                                             std::optional<float> temperature) {
  if (paused.load()) return fail(AppError::local_model("paused (panic-stop)"));
  auto server = chat_server_port();
  if (!server) return fail(server.error());
  float temp = temperature.value_or(0.4f);
  // A forced CPU run overrides a GPU that was found; the choice decides which of the two requests
  // is made.
  bool gpu = !force_cpu().load() && gpu_choice().has_value();
  auto r = gpu ? local_chat_once(server->port, messages, grammar, temp, 512, server->pid)
               : local_chat_stream(server->port, messages, grammar, temp, 512, 120, false, server->pid);
  if (!r) chat_server_port_doubt(*server);
  return r;
}

Result<LocalCompletion> local_chat_completion_stream(const std::atomic<bool>& paused,
                                                     const std::vector<ChatMessage>& messages,
                                                     const std::string& cancel_id,
                                                     const std::function<void(const TokenChunk&)>& send) {
  if (paused.load()) return fail(AppError::local_model("paused (panic-stop)"));
  auto server = chat_server_port();
  if (!server) return fail(server.error());
  TokenSink sink(send);
  auto r = local_chat_stream_tokens(server->port, messages, 0.4f, 512, 60, sink, paused, cancel_id, server->pid);
  // A reply that broke off counts as a doubt too, although it still returns its text.
  if (!r || r->truncated) chat_server_port_doubt(*server);
  // Done after success and failure alike, so the finished request's id doesn't stay in the set.
  cancel_set_remove(cancel_id);
  return r;
}

}  // namespace korvane
