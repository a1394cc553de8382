// Text handed to a local model as text only. The model server reads chat
// templates' control tokens (such as "<|im_start|>" or "<turn|>") wherever
// they stand in a message, so a saved fact, a mail or a file could open or
// close a turn of its own; here every such token is broken by an invisible
// mark so that no tokenizer can form it, and the words themselves stay as
// they were.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Inserts U+200B after the opening character of every text shaped like a
// control token: "<|" and "<｜" openings, "<word|>" closings, "<word>" and
// "</word>" whose word holds "_" or is a bare sequence marker (s, bos, eos,
// pad, unk, mask), "[WORD]" / "[/WORD]" in capitals, and every control or
// user-defined token of the chat model loaded now. Everything else is kept
// byte for byte. The interface breaks the same shapes (ui/src/loops/promptData.ts).
std::string prompt_text_only(std::string_view text);

// The control and user-defined tokens of the chat model the server loads,
// set at each start of the server; tokens of one character or of white
// space only are left alone (nothing can break them, and they are text).
void prompt_set_model_tokens(const std::vector<std::string>& tokens);

}  // namespace korvane
