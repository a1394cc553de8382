/*
 * Describes the voice pack and registers its kitchen, without starting a server. Registration
 * hands over status and stop callbacks that work on the one shared pack.
 */
#include "models/voice_kitchen.h"

#include <cstdio>


namespace korvane {

SidecarPack& voice_pack() {
  // Has to come before the pack, which keeps a reference to it.
  static Kitchen kitchen("voice", 1200);
  static SidecarPack pack{
      .installed_flag_key = "pack_voice_installed",
      .server_name = "whisper-server",
      .folder = "whisper/Release",
      .exe_env = "KORVANE_LIVE_WHISPER_EXE",
      .model_env = "KORVANE_LIVE_WHISPER_MODEL",
      .default_model = "ggml-large-v3-turbo-q5_0.bin",
      .arg_template = {"--model", "{model}", "--host", "127.0.0.1", "--port", "{port}", "--language", "auto",
                       "--no-timestamps"},
      .kitchen = kitchen,
      .port = 49326,
  };
  return pack;
}

KitchenStatus pack_kitchen_status(SidecarPack& pack) { return kitchen_fixed_status(pack.kitchen); }

bool pack_kitchen_stop(SidecarPack& pack) { return kitchen_governor_stop(pack.kitchen); }

void pack_kitchen_register(SidecarPack& pack) {
  // Both callbacks hold the pack by reference, so it must outlive the registration; voice_pack
  // returns a static one.
  kitchen_register(
      {pack.kitchen.name, [&pack] { return pack_kitchen_status(pack); }, [&pack] { return pack_kitchen_stop(pack); }});
}

void register_voice_pack_kitchen() {
  SidecarPack& voice = voice_pack();
  pack_kitchen_register(voice);
  std::fprintf(stderr, "[korvane-harness] pack kitchen registered (spawn-gated off): %s\n", voice.kitchen.name.c_str());
}

}  // namespace korvane
