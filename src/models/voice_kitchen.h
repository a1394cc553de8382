// The optional voice pack: its speech-to-text server is never started here
// ("spawn-gated off"), but its kitchen is registered so the RAM governor sees it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "models/kitchen.h"

namespace korvane {

// A static description of an optional model-server pack.
struct SidecarPack {
  std::string installed_flag_key;
  std::string server_name;
  std::string folder;  // relative to the program's folder
  std::string exe_env;
  std::string model_env;
  std::string default_model;
  std::vector<std::string> arg_template;
  Kitchen& kitchen;
  uint16_t port = 0;
};

// The voice pack: kitchen "voice", 1200 MB, port 49326.
SidecarPack& voice_pack();

KitchenStatus pack_kitchen_status(SidecarPack& pack);
// Counted like the governor's other stops when a child was stopped.
bool pack_kitchen_stop(SidecarPack& pack);
void pack_kitchen_register(SidecarPack& pack);

// Start-up, after the two fixed kitchens: registers "voice" and says so.
void register_voice_pack_kitchen();

}  // namespace korvane
