#include "models/local_chat.h"

#include "models/kitchen.h"
#include "models/local_server.h"

namespace korvane {

Result<LocalChatReply> local_chat_completion(const std::atomic<bool>& paused, const std::vector<ChatMessage>& messages,
                                             const std::optional<std::string>& grammar,
                                             std::optional<float> temperature) {
  if (paused.load()) return fail(AppError::local_model("paused (panic-stop)"));
  auto run = kitchen_try_wait(chat_kitchen());
  if (!run.running) return fail(AppError::local_model("local model server is not running"));
  float temp = temperature.value_or(0.4f);
  bool gpu = !force_cpu().load() && gpu_choice().has_value();
  if (gpu) return local_chat_once(run.port, messages, grammar, temp, 512);
  return local_chat_stream(run.port, messages, grammar, temp, 512, 120, false);
}

Result<LocalCompletion> local_chat_completion_stream(const std::atomic<bool>& paused,
                                                     const std::vector<ChatMessage>& messages,
                                                     const std::string& cancel_id,
                                                     const std::function<void(const TokenChunk&)>& send) {
  if (paused.load()) return fail(AppError::local_model("paused (panic-stop)"));
  auto run = kitchen_try_wait(chat_kitchen());
  if (!run.running) return fail(AppError::local_model("local model server is not running"));
  TokenSink sink(send);
  auto r = local_chat_stream_tokens(run.port, messages, 0.4f, 512, 60, sink, paused, cancel_id);
  cancel_set_remove(cancel_id);
  return r;
}

}  // namespace korvane
