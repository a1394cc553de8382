#include "models/voice_kitchen.h"

#include <cstdio>

#include "app/helpers.h"

namespace korvane {

SidecarPack& voice_pack() {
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

KitchenStatus pack_kitchen_status(SidecarPack& pack) {
  Kitchen& k = pack.kitchen;
  bool running = kitchen_try_wait(k).running;
  int64_t now = now_unix_ms();
  return {k.name, kitchen_idle_s(k, running, now > 0 ? static_cast<uint64_t>(now) : 0), k.ram_mb, k.ram_mb, running};
}

bool pack_kitchen_stop(SidecarPack& pack) {
  Kitchen& k = pack.kitchen;
  bool stopped = kitchen_stop(k);
  if (stopped) {
    k.exits.fetch_add(1);
    k.governor_stops.fetch_add(1);
    std::fprintf(stderr, "[korvane-harness] kitchen '%s' killed by the RAM governor (counted)\n", k.name.c_str());
  }
  return stopped;
}

void pack_kitchen_register(SidecarPack& pack) {
  kitchen_register(
      {pack.kitchen.name, [&pack] { return pack_kitchen_status(pack); }, [&pack] { return pack_kitchen_stop(pack); }});
}

void register_voice_pack_kitchen() {
  SidecarPack& voice = voice_pack();
  pack_kitchen_register(voice);
  std::fprintf(stderr, "[korvane-harness] pack kitchen registered (spawn-gated off): %s\n", voice.kitchen.name.c_str());
}

}  // namespace korvane
