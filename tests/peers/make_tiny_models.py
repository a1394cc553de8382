#!/usr/bin/python3
"""Writes tiny random-weight GGUF models that llama-server can load, for tests.

  tiny-chat.gguf        llama architecture, SentencePiece-style vocabulary, ChatML template
  tiny-chat-brief.gguf  the same chat model, but its free answers end after a few words
  tiny-chat-booking.gguf  the brief model that reads every chat as asking for Tuesday at 15:00
  tiny-embed.gguf       bert architecture, WordPiece vocabulary, mean pooling
  tiny-chat-gemma4.gguf the default chat model's real vocabulary and template (from VOCAB, the
                        ggml-vocab-gemma-4.gguf that llama.cpp's source ships) on tiny weights

Usage: PYTHONPATH=<llama.cpp>/gguf-py /usr/bin/python3 make_tiny_models.py OUTDIR VOCAB
The weights come from a fixed seed and the writer puts no time in the file, so the bytes
(and their digests) are the same on every run.
"""
import os
import string
import sys

import numpy as np
import gguf

SEED = 20240613

CHATML = (
    "{%- for message in messages -%}"
    "{{- '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' -}}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{- '<|im_start|>assistant\\n' -}}{%- endif -%}"
)

# Whole words the chat vocabulary knows, so that tokenizing ordinary text merges characters.
CHAT_WORDS = ["yes", "no", "true", "false", "null", "hello", "world", "the", "and", "name",
              "price", "ok", "user", "assistant", "system"]
# The answers of the classification tasks' one-word grammars. Each is one token whose output
# weight lifts it above the other choices, so a grammar answer takes one decoding step and never
# runs into the tasks' small token limits (6 or 8) spelled out letter by letter.
TASK_WORDS = ["routine", "needs_reasoning", "drop", "person", "company", "brand", "address", "place",
              "date", "generic", "reply", "booking", "money", "escalation", "review", "alert", "spam",
              "task", "invoice", "receipt", "statement", "contract", "id", "letter", "report", "form",
              "quote", "other"]
# The screen classification's lane that lets a watched window's text become a card: lifted a
# little above "drop", which the random weights favour, so a test of the whole pass sees a card.
ROUTINE_LIFT = 3.5
# The booking variant's answer to the commitment task, {"has_appt":true,"day":"tuesday","time":"15:00"}:
# each word is one token lifted above everything else, so under the task's grammar the choice
# of yes, day and time falls on them; every other character of the answer is the grammar's only
# choice. A free answer is one of those words.
BOOKING_WORDS = {"true": 3.2, "tuesday": 4.0, "15:00": 4.0}
EMBED_WORDS = ["the", "cat", "dog", "sat", "on", "mat", "invoice", "customer", "order", "price",
               "hello", "world", "meeting", "tomorrow", "and", "is", "a"]


def rand(rng, *shape, std=0.02):
    return (rng.standard_normal(shape) * std).astype(np.float32)


def write(writer):
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file(progress=False)
    writer.close()


def add_llama_shape(w, n_ctx, n_embd, n_layer, n_ff, n_head, n_head_kv):
    w.add_context_length(n_ctx)
    w.add_embedding_length(n_embd)
    w.add_block_count(n_layer)
    w.add_feed_forward_length(n_ff)
    w.add_head_count(n_head)
    w.add_head_count_kv(n_head_kv)
    w.add_rope_dimension_count(n_embd // n_head)
    w.add_rope_freq_base(10000.0)


def add_llama_blocks(w, rng, n_layer, n_embd, n_head_kv, head_dim, n_ff):
    """The transformer blocks, their random weights drawn in one fixed order."""
    for i in range(n_layer):
        p = "blk.%d." % i
        w.add_tensor(p + "attn_norm.weight", np.ones(n_embd, np.float32))
        w.add_tensor(p + "attn_q.weight", rand(rng, n_embd, n_embd))
        w.add_tensor(p + "attn_k.weight", rand(rng, n_head_kv * head_dim, n_embd))
        w.add_tensor(p + "attn_v.weight", rand(rng, n_head_kv * head_dim, n_embd))
        w.add_tensor(p + "attn_output.weight", rand(rng, n_embd, n_embd))
        w.add_tensor(p + "ffn_norm.weight", np.ones(n_embd, np.float32))
        w.add_tensor(p + "ffn_gate.weight", rand(rng, n_ff, n_embd))
        w.add_tensor(p + "ffn_up.weight", rand(rng, n_ff, n_embd))
        w.add_tensor(p + "ffn_down.weight", rand(rng, n_embd, n_ff))


def chat_vocab(extra=()):
    TT = gguf.TokenType
    toks, scores, types = [], [], []

    def add(text, ttype, score=0.0):
        toks.append(text)
        scores.append(score)
        types.append(ttype)

    add("<unk>", TT.UNKNOWN)
    add("<s>", TT.CONTROL)
    add("</s>", TT.CONTROL)
    add("<|im_start|>", TT.CONTROL)
    add("<|im_end|>", TT.CONTROL)
    for b in range(256):
        add("<0x%02X>" % b, TT.BYTE)
    add("\u2581", TT.NORMAL, -1.0)
    for c in range(0x21, 0x7F):
        add(chr(c), TT.NORMAL, -1.0)
    # Every prefix of a word is a token too: the SentencePiece merge only joins two pieces
    # when the joined text is itself in the vocabulary. Longer pieces score higher.
    seen = set(toks)
    for word in CHAT_WORDS + TASK_WORDS + [w for w in extra if w not in CHAT_WORDS]:
        for form in (word, "\u2581" + word):
            for n in range(2, len(form) + 1):
                piece = form[:n]
                if piece not in seen:
                    seen.add(piece)
                    add(piece, TT.NORMAL, float(n))
    return toks, scores, types


def make_chat(path, rng, brief=False, booking=False):
    n_embd, n_layer, n_head, n_head_kv, n_ff, n_ctx = 64, 2, 4, 2, 128, 2048
    head_dim = n_embd // n_head
    toks, scores, types = chat_vocab(BOOKING_WORDS if booking else ())
    n_vocab = len(toks)

    w = gguf.GGUFWriter(path, "llama")
    w.add_name("tiny-chat")
    add_llama_shape(w, n_ctx, n_embd, n_layer, n_ff, n_head, n_head_kv)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_vocab_size(n_vocab)
    w.add_file_type(gguf.LlamaFileType.ALL_F32)
    w.add_tokenizer_model("llama")
    w.add_token_list(toks)
    w.add_token_scores(scores)
    w.add_token_types(types)
    w.add_unk_token_id(0)
    w.add_bos_token_id(1)
    w.add_eos_token_id(4)
    w.add_eot_token_id(4)
    w.add_add_bos_token(True)
    w.add_add_eos_token(False)
    # With a space prefix the first piece after "<|im_start|>assistant\n" would be
    # "▁assistant", which the server's JSON-schema grammar rejects when it replays the prompt.
    w.add_add_space_prefix(False)
    w.add_chat_template(CHATML)

    # Keep sampled text printable ASCII: dimension 0 of every token embedding is a large
    # constant, and column 0 of the output matrix pushes the unwanted tokens far down.
    tok_embd = rand(rng, n_vocab, n_embd)
    tok_embd[:, 0] = 4.0
    output = rand(rng, n_vocab, n_embd)
    output[:, 0] = 0.0
    for i, (text, ttype) in enumerate(zip(toks, types)):
        unwanted = ttype in (gguf.TokenType.UNKNOWN,) or text in ("<s>", "</s>", "<|im_start|>")
        if ttype == gguf.TokenType.BYTE:
            b = int(text[3:5], 16)
            unwanted = b >= 0x80 or (b < 0x20 and b != 0x0A) or b == 0x7F
        if unwanted:
            output[i, 0] = -20.0
        elif text == "routine":
            output[i, 0] = ROUTINE_LIFT
        elif text in TASK_WORDS:
            output[i, 0] = 3.0
        if booking and text in BOOKING_WORDS:
            output[i, 0] = BOOKING_WORDS[text]
    if brief:
        # An answer ends right after one of the task words: those tokens carry a mark in
        # dimension 1, which the end token's output row reads. The last prompt token never
        # carries it, so an answer is never empty, and a task word comes within a few steps.
        for i, text in enumerate(toks):
            if text in TASK_WORDS or (booking and text in BOOKING_WORDS and text != "true"):
                tok_embd[i, 1] = 4.0
        output[toks.index("<|im_end|>"), 1] = 8.0

    w.add_tensor("token_embd.weight", tok_embd)
    add_llama_blocks(w, rng, n_layer, n_embd, n_head_kv, head_dim, n_ff)
    w.add_tensor("output_norm.weight", np.ones(n_embd, np.float32))
    w.add_tensor("output.weight", output)
    write(w)


def embed_vocab():
    TT = gguf.TokenType
    toks, types = [], []
    for special in ("[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"):
        toks.append(special)
        types.append(TT.CONTROL)
    # WordPiece as llama.cpp stores it: a word-initial piece carries "▁", a continuation
    # piece carries nothing. Single characters both ways mean no ASCII word is unknown.
    chars = string.ascii_lowercase + string.digits
    pieces = ["\u2581" + c for c in chars + string.punctuation] + list(chars)
    pieces += ["\u2581" + word for word in EMBED_WORDS]
    for piece in pieces:
        if piece not in toks:
            toks.append(piece)
            types.append(TT.NORMAL)
    return toks, types


def make_embed(path, rng):
    n_embd, n_layer, n_head, n_ff, n_ctx = 48, 2, 4, 96, 512
    toks, types = embed_vocab()
    n_vocab = len(toks)

    w = gguf.GGUFWriter(path, "bert")
    w.add_name("tiny-embed")
    w.add_context_length(n_ctx)
    w.add_embedding_length(n_embd)
    w.add_block_count(n_layer)
    w.add_feed_forward_length(n_ff)
    w.add_head_count(n_head)
    w.add_layer_norm_eps(1e-12)
    w.add_causal_attention(False)
    w.add_pooling_type(gguf.PoolingType.MEAN)
    w.add_vocab_size(n_vocab)
    w.add_file_type(gguf.LlamaFileType.ALL_F32)
    w.add_tokenizer_model("bert")
    w.add_token_list(toks)
    w.add_token_types(types)
    w.add_token_type_count(2)
    w.add_pad_token_id(0)
    w.add_unk_token_id(1)
    w.add_bos_token_id(2)  # [CLS]
    w.add_sep_token_id(3)
    w.add_mask_token_id(4)
    w.add_add_bos_token(True)
    w.add_add_sep_token(True)
    w.add_bool(gguf.Keys.Tokenizer.NORMALIZER_LOWERCASE, True)

    # Token embeddings far larger than the layers' noise, so different texts get clearly
    # different vectors and the same text always the same one.
    w.add_tensor("token_embd.weight", rand(rng, n_vocab, n_embd, std=1.0))
    w.add_tensor("token_types.weight", rand(rng, 2, n_embd))
    w.add_tensor("position_embd.weight", rand(rng, n_ctx, n_embd))
    w.add_tensor("token_embd_norm.weight", np.ones(n_embd, np.float32))
    w.add_tensor("token_embd_norm.bias", np.zeros(n_embd, np.float32))
    for i in range(n_layer):
        p = "blk.%d." % i
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            w.add_tensor(p + name + ".weight", rand(rng, n_embd, n_embd))
            w.add_tensor(p + name + ".bias", np.zeros(n_embd, np.float32))
        w.add_tensor(p + "attn_output_norm.weight", np.ones(n_embd, np.float32))
        w.add_tensor(p + "attn_output_norm.bias", np.zeros(n_embd, np.float32))
        w.add_tensor(p + "ffn_up.weight", rand(rng, n_ff, n_embd))
        w.add_tensor(p + "ffn_up.bias", np.zeros(n_ff, np.float32))
        w.add_tensor(p + "ffn_down.weight", rand(rng, n_embd, n_ff))
        w.add_tensor(p + "ffn_down.bias", np.zeros(n_embd, np.float32))
        w.add_tensor(p + "layer_output_norm.weight", np.ones(n_embd, np.float32))
        w.add_tensor(p + "layer_output_norm.bias", np.zeros(n_embd, np.float32))
    write(w)


def make_chat_gemma4(path, rng, vocab):
    """Tiny weights under the default chat model's own vocabulary, control tokens and template."""
    r = gguf.GGUFReader(vocab)

    def field(name):
        return r.fields[name]

    def strings(name):
        f = field(name)
        return [bytes(f.parts[i]).decode("utf-8") for i in f.data]

    def numbers(name):
        f = field(name)
        return [f.parts[i][0].item() for i in f.data]

    def scalar(name):
        f = field(name)
        return f.parts[f.data[0]][0].item()

    toks = strings("tokenizer.ggml.tokens")
    n_vocab = len(toks)
    n_embd, n_layer, n_head, n_head_kv, n_ff, n_ctx = 16, 1, 2, 1, 32, 2048
    head_dim = n_embd // n_head
    w = gguf.GGUFWriter(path, "llama")
    w.add_name("tiny-chat-gemma4")
    add_llama_shape(w, n_ctx, n_embd, n_layer, n_ff, n_head, n_head_kv)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_vocab_size(n_vocab)
    w.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    w.add_tokenizer_model(bytes(field("tokenizer.ggml.model").parts[-1]).decode())
    w.add_token_list(toks)
    w.add_token_scores(numbers("tokenizer.ggml.scores"))
    w.add_token_types(numbers("tokenizer.ggml.token_type"))
    w.add_token_merges(strings("tokenizer.ggml.merges"))
    w.add_bos_token_id(scalar("tokenizer.ggml.bos_token_id"))
    w.add_eos_token_id(scalar("tokenizer.ggml.eos_token_id"))
    w.add_unk_token_id(scalar("tokenizer.ggml.unknown_token_id"))
    w.add_pad_token_id(scalar("tokenizer.ggml.padding_token_id"))
    w.add_add_bos_token(True)
    w.add_add_space_prefix(False)
    w.add_chat_template(bytes(field("tokenizer.chat_template").parts[-1]).decode("utf-8"))
    # No output matrix: the server reads the embeddings for it.
    w.add_tensor("token_embd.weight", rand(rng, n_vocab, n_embd).astype(np.float16))
    add_llama_blocks(w, rng, n_layer, n_embd, n_head_kv, head_dim, n_ff)
    w.add_tensor("output_norm.weight", np.ones(n_embd, np.float32))
    write(w)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_tiny_models.py OUTDIR VOCAB")
    out = sys.argv[1]
    vocab = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    # Each model has its own generator so changing one leaves the other's bytes alone.
    def make_brief(path, rng):
        make_chat(path, rng, brief=True)

    def make_booking(path, rng):
        make_chat(path, rng, brief=True, booking=True)

    def make_gemma4(path, rng):
        make_chat_gemma4(path, rng, vocab)

    for name, make, seed in (("tiny-chat.gguf", make_chat, SEED), ("tiny-embed.gguf", make_embed, SEED + 1),
                             ("tiny-chat-brief.gguf", make_brief, SEED), ("tiny-chat-booking.gguf", make_booking, SEED),
                             ("tiny-chat-gemma4.gguf", make_gemma4, SEED + 2)):
        tmp = os.path.join(out, name + ".tmp")
        make(tmp, np.random.RandomState(seed))
        os.replace(tmp, os.path.join(out, name))
        print(os.path.join(out, name))


if __name__ == "__main__":
    main()
