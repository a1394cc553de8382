// Web chat automation: rows of the command table.
#include "app/subsystem_commands.h"
#include "store/db_state.h"
#include "webchat/chat_list.h"
#include "webchat/hold_set.h"
#include "webchat/web_browser_state.h"

namespace korvane {

std::vector<CommandEntry> webchat_commands() {
  using Text = std::string;
  State<DbState> db{"dbs"};
  State<WebBrowserState> web{"web"};
  return {
      async_cmd(
          "web_data_chats",
          [](DbState& d, WebBrowserState& w, const Text& app) -> Result<Json> {
            auto chats = web_data_chats(w, d, app);
            if (!chats) return fail(chats.error());
            Json a = Json::array();
            for (const auto& c : *chats) a.push_back(data_chat_json(c));
            return a;
          },
          db, web, Arg<Text>{"app"}),
      async_cmd("web_open", web_open, web, db, Arg<Text>{"app"}),
      async_cmd("web_link_state", web_link_state, web, db, Arg<Text>{"app"}),
      async_cmd("web_recycle", web_recycle, web, db, Arg<Text>{"app"}),
  };
}

}  // namespace korvane
