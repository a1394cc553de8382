// The local chat commands: one whole reply, or a reply streamed to the
// interface piece by piece that the cancel set or the panic stop can end.
#pragma once
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel/app_error.h"
#include "models/local_client.h"

namespace korvane {

Result<LocalChatReply> local_chat_completion(const std::atomic<bool>& paused, const std::vector<ChatMessage>& messages,
                                             const std::optional<std::string>& grammar,
                                             std::optional<float> temperature);

Result<LocalCompletion> local_chat_completion_stream(const std::atomic<bool>& paused,
                                                     const std::vector<ChatMessage>& messages,
                                                     const std::string& cancel_id,
                                                     const std::function<void(const TokenChunk&)>& send);

}  // namespace korvane
