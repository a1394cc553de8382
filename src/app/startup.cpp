#include "app/startup.h"

#include <cstdio>

#include "agent/provider_sessions.h"
#include "cards/action_token.h"
#include "cards/kill_switch.h"
#include "cards/toasts.h"
#include "cloud/custom_base.h"
#include "cloud/mcp_states.h"
#include "desktop/window_drop.h"
#include "mail/transport.h"
#include "models/kitchen.h"
#include "models/local_server.h"
#include "models/ram_governor.h"
#include "models/voice_kitchen.h"
#include "models/watchdog.h"
#include "records/form_targets_migration.h"
#include "store/db.h"
#include "store/settings.h"
#include "webchat/hold_set.h"
#include "webchat/web_browser_state.h"

namespace korvane {

void register_states(AppStates& states) {
  states.manage(std::make_shared<DbState>(), "DbState");
  states.manage(std::make_shared<ActionTokenStore>(), "ActionTokenStore");
  states.manage(std::make_shared<KillSwitchState>(), "KillSwitchState");
  states.manage(std::make_shared<McpRefreshLocks>(), "McpRefreshLocks");
  states.manage(std::make_shared<McpSigninWaits>(), "McpSigninWaits");
  states.manage(std::make_shared<ProviderSessions>(), "ProviderSessions");
  states.manage(std::make_shared<LocalServerState>(), "LocalServerState");
  states.manage(web_browser_state_new(), "WebBrowserState");
  states.manage(std::make_shared<MailNetOptions>(), "MailNetOptions");
}

void app_setup(Runtime& rt, const SetupOptions& opt) {
  // Rooms below cannot name the ones above them: what they hand upward is given here.
  // The custom provider's address is checked when it is saved, not first
  // when a key is about to travel to it.
  settings_check_page_saves(kCustomBaseSetting, [](std::string_view value_json) -> Status {
    if (auto base = cloud_custom_base_check(std::string(value_json)); !base) return fail(base.error());
    return {};
  });
  // 1. Open the store (applying a staged restore first).
  db_init(*rt.states.get<DbState>(), {form_targets_legacy_move});
  // 2. Restore the panic stop from the store.
  kill_switch_restore(*rt.states.get<KillSwitchState>(), *rt.states.get<DbState>());
  // 3. Reload the web chat compose holds.
  compose_holds_startup(*rt.states.get<WebBrowserState>(), *rt.states.get<DbState>());
  // 4. Auto-start the local chat model server; the outcome is only logged.
  local_server_auto_start(*rt.states.get<LocalServerState>());
  // 5. Model watchdog.
  local_watchdog_start(*rt.states.get<LocalServerState>());
  // 6. Kitchens.
  register_fixed_kitchens();
  register_voice_pack_kitchen();
  // 7. RAM governor.
  ram_governor_start();
  // 8. The application handle: events flow from here on.
  set_global_app_handle(rt.app);
  if (opt.window) {
    // 9. Drop-adopt hook.
    std::fprintf(stderr, "%s\n", kDropInstallingLine);
    window_drop_install(rt.app, opt.main_window_id ? opt.main_window_id() : 0);
    // 10. STOP hotkey.
    stop_hotkey_install(rt.states, *rt.app);
    // 11. Window state.
    if (opt.window_state) opt.window_state();
    // 12. Toasts: icon and desktop entry, on a thread of their own.
    toast_setup_thread_start();
  }
}

}  // namespace korvane
