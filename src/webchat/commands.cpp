// Web chat automation: rows of the command table.
#include "kernel/command.h"
#include "store/db_state.h"
#include "webchat/chat_list.h"
#include "webchat/chat_read.h"
#include "webchat/compose.h"
#include "webchat/hold_set.h"
#include "webchat/web_browser_state.h"

namespace korvane {

// Each row binds a command name to its handler, followed by the descriptors for the handler's
// parameters in exactly the order the handler declares them. web_compose_type, for instance, takes
// kill switch, database, tokens and browser state first, while web_open starts with the browser
// state. A changed handler signature needs its row changed with it.
std::vector<CommandEntry> webchat_commands() {
  using Text = std::string;
  // Declared once and reused, so rows that need the same state carry the same key.
  State<DbState> db{"dbs"};
  State<WebBrowserState> web{"web"};
  State<KillSwitchState> ks{"ks"};
  State<ActionTokenStore> tokens{"tokens"};
  return {
      async_cmd(
          "web_data_chats",
          [](DbState& d, WebBrowserState& w, const Text& app) -> Result<Json> {
            // The row hands over the database before the browser state and web_data_chats wants
            // them the other way round, hence the swap. A failure passes through unchanged, and an
            // app without chats answers an empty array rather than null, because the value starts
            // as Json::array().
            auto chats = web_data_chats(w, d, app);
            if (!chats) return fail(chats.error());
            Json a = Json::array();
            for (const auto& c : *chats) a.push_back(data_chat_json(c));
            return a;
          },
          db, web, Arg<Text>{"app"}),
      async_cmd("web_open", web_open, web, db, Arg<Text>{"app"}),
      sync_cmd(
          "web_open_cancel", [](WebBrowserState& w, const Text& app) -> Result<bool> { return web_open_cancel(w, app); },
          web, Arg<Text>{"app"}),
      async_cmd("web_link_state", web_link_state, web, db, Arg<Text>{"app"}),
      async_cmd("web_recycle", web_recycle, web, db, Arg<Text>{"app"}),
      // chatId: the app's own id of the chat, which a name alone cannot stand for.
      async_cmd("web_read_chat", web_read_chat, web, db, Arg<Text>{"app"}, Arg<Text>{"contact"}, Opt<Text>{"chatId"}),
      async_cmd("web_compose_type", web_compose_type, ks, db, tokens, web, Arg<Text>{"app"}, Arg<Text>{"contact"},
                Arg<Text>{"text", TextKind::Long}, Arg<Text>{"cardId"}, Arg<Text>{"token"}, Arg<uint32_t>{"windowId"},
                Opt<Text>{"chatId"}),
      async_cmd("web_compose_clear", web_compose_clear, ks, db, tokens, web, Arg<Text>{"app"}, Arg<Text>{"contact"},
                Arg<Text>{"cardId"}, Arg<Text>{"token"}, Arg<uint32_t>{"windowId"}, Opt<Text>{"chatId"}),
      async_cmd("web_compose_send", web_compose_send, ks, db, tokens, web, Arg<Text>{"app"}, Arg<Text>{"contact"},
                Arg<Text>{"text", TextKind::Long}, Arg<Text>{"sendId"}, Arg<Text>{"cardId"}, Arg<Text>{"token"},
                Arg<uint32_t>{"windowId"}, Opt<Text>{"chatId"}),
  };
}

}  // namespace korvane
