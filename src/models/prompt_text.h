// Text handed to a local model as text only. The model server reads chat
// templates' control tokens (such as "<|im_start|>") wherever they stand in
// a message, so a saved fact, a mail or a file could open a turn of its own;
// here every such token is broken by an invisible mark so that no tokenizer
// can form it, and the words themselves stay as they were.
#pragma once
#include <string>
#include <string_view>

namespace korvane {

// Inserts U+200B after the opening character of every text shaped like a
// control token: "<|" and "<｜" openings, "<word>" and "</word>" whose word
// holds "_" or is a bare sequence marker (s, bos, eos, pad, unk, mask), and
// "[WORD]" / "[/WORD]" in capitals. Everything else is kept byte for byte.
std::string prompt_text_only(std::string_view text);

}  // namespace korvane
