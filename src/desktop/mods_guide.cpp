// The guide written as README.md into a new mods folder, for people and for
// the AI agents they ask to write a mod.
#include "store/mods.h"

namespace korvane {

const std::string& mods_guide_text() {
  static const std::string text = R"MD(# Korvane mods — how to write one

A mod is a small JSON file that you drop into this folder. It watches the cards in your inbox and,
when a card matches its rule, it proposes actions. You do not need to be a programmer: you can paste
this whole guide into an AI agent of your own, describe what you want in plain words, and ask it to
write a mod. Save the answer as a `.json` file in this folder and restart Korvane.

A mod is data, not code. It cannot run programs, open files or reach the internet by itself.
Every action a mod proposes lands as a card for you to approve — even for tools that may otherwise
run on their own. The one exception is a step that you granted to the mod on the Automations page;
you can take that grant back there or on the Permissions page at any time. Approved sends are still
held for a moment with an Undo button. The panic stop halts mods too. Every action is written to the
log as coming from `mod:` followed by the mod's id, so you can always see which mod asked for what.

<!-- CENSUS:BEGIN -->
<!-- This block is generated. Do not edit it by hand. -->

## What a mod can do

A mod has exactly one way out: the same approval door as everything else in Korvane. It sees only
the cards of the inbox — never your mail, your chats or your files directly.

| kind | what it does | how it is approved |
|---|---|---|
| `mcp` | calls a tool of a connected service | approved every time |
| `send-text` | prepares a message to a contact of a watched chat app | approved, then held with Undo |
| `fill-form` | proposes values for a form in another program | reviewed, approved and read back |
| `ask` | hands the card to Korvane's own local AI with an instruction | its wishes come back as cards |

`MOD_SURFACE_VERSION` is 2: the version of what a mod can see and do.

<!-- CENSUS:END -->

## The shape of a mod

A mod is one JSON object with these keys:

| key | required | meaning |
|---|---|---|
| `id` | yes | unique; lower-case words joined by hyphens, e.g. `"thank-new-customers"` |
| `name` | yes | the name shown to you |
| `when` | with `do` | which cards trigger the mod |
| `do` | with `when` | the actions to propose when a card matches |
| `surface` | no | a page of its own, with buttons |

`when` and `do` always come together: they make a reactive automation. A mod has `when` with `do`,
a `surface`, or both.

The smallest useful mod looks like this:

```json
{
  "id": "my-first-mod",
  "name": "My first mod",
  "when": { "cardBadge": "Booking" },
  "do": [ { "kind": "ask", "prompt": "Check this booking against the calendar: {{card.body}}" } ]
}
```

Write the file as plain JSON: double quotes around every key and text, no comments, no trailing
commas. Save it in UTF-8.

## `when`: which cards trigger the mod

Every field you list must match, and at least one field is required.

| field | matches |
|---|---|
| `cardBadge` | the card's badge text, ignoring case |
| `cardKind` | `decision`, `info` or `action` |
| `archetype` | one of `reply`, `booking`, `money`, `quotepaid`, `dataentry`, `automation`, `providerapprove`, `v1import`, `customermerge`, `customerlink`, `customerfact`, `setasideremove`, `escalation`, `review`, `alert`, `task`, `spam` |
| `titleContains` | a part of the card's title, ignoring case |
| `sourceKind` | where the card came from: `watcher`, `file`, `mcp`, `manual`, `system`, `loop` or `mod` |

Some examples:

- `{ "archetype": "money" }` — every card about money;
- `{ "archetype": "reply", "titleContains": "refund" }` — replies whose title mentions a refund;
- `{ "cardKind": "info", "sourceKind": "watcher" }` — information cards from a watched app.

Mods never trigger on Korvane's own approval and result cards, nor on cards that mods proposed, so
one mod cannot set off another. Badges stay in English whatever language you use Korvane in; titles
stay in the language in which the card was made, so match a word that really appears in them.

## `do`: what to propose

`do` is a list of actions. Each action is an object with a `kind` and the fields of that kind.

- `mcp`: call a tool of a connected service.
  - `serverId`: the id of the connected service, as shown on the Connections page;
  - `tool`: the tool's name;
  - `args`: an object with the tool's arguments.
- `send-text`: prepare a message in a watched chat app.
  - `app`: the chat app;
  - `contact`: the contact's name as the chat app shows it;
  - `text`: the message.
  When no matching conversation exists, the step is blocked and counted; Korvane never guesses a
  recipient. A contact taken from a card (`{{card.contact}}`) reaches only the chat that card came
  from: a chat of the same name in another app may be someone else, so that step is blocked too.
- `fill-form`: propose values for a form in another program.
  - `appName`: the program;
  - `title`: the window's title;
  - `fields`: a list of objects, each with a `label` (the field's label as the program shows it) and
    a `value`.
- `ask`: hand the card to Korvane's local AI.
  - `prompt`: the instruction. What the AI wants done comes back as cards.

A `do` list may hold several actions. Each one becomes its own card, so you can approve one and
decline another.

## Templates

Inside the texts of `do`, these placeholders are replaced by the triggering card's data:

| placeholder | becomes |
|---|---|
| `{{card.id}}` | the card's id |
| `{{card.contact}}` | the card's contact |
| `{{card.title}}` | the card's title |
| `{{card.subtitle}}` | the card's subtitle |
| `{{card.badge}}` | the card's badge |
| `{{card.body}}` | the card's body text |
| `{{card.archetype}}` | the card's archetype |

A placeholder with any other field name is left exactly as written.

## `surface`: a page of its own

A surface gives the mod an entry in the side rail and a page built from blocks:

- `label`: the rail entry's text, at most 24 characters;
- `panel`: a list of 1 to 12 blocks, each one of:
  - `note`: a short text;
  - `fields`: 1 to 8 rows, each with a `label` and a `value`;
  - `trigger`: a button with its own `label` and its own `do` list.

For example:

```json
"surface": {
  "label": "Deliveries",
  "panel": [
    { "note": "Tap to ask the supplier for today's delivery time." },
    { "fields": [ { "label": "Supplier", "value": "Fresh Farm" }, { "label": "Usual time", "value": "07:30" } ] },
    {
      "trigger": {
        "label": "Ask for the time",
        "do": [ { "kind": "send-text", "app": "whatsapp", "contact": "Fresh Farm", "text": "Hello! When will today's delivery arrive?" } ]
      }
    }
  ]
}
```

A trigger has no triggering card, so card templates are not allowed in it. The page stays closed
until you have acknowledged the mod. A tap on a button only proposes: it never approves anything.

### `schedule` for a trigger

A trigger may also run on a schedule. There are exactly three shapes, each with `at` in 24-hour local
time (`"HH:MM"`):

- every day: `{ "every": "day", "at": "08:30" }`
- every week: `{ "every": "week", "weekday": 1, "at": "09:00" }` — `weekday` 0 is Sunday, 6 is Saturday
- every month: `{ "every": "month", "dayOfMonth": 1, "at": "07:00" }` — `dayOfMonth` from 1 to 28

When Korvane was not running at the planned moment, at most one catch-up run happens, and only within
a couple of hours of the missed moment; otherwise the run is skipped with a note. A failed run is not
retried. A disabled or unacknowledged mod never fires.

## Complete examples

Copy one, change it, and save it as a `.json` file in this folder.

A thank-you for every booking request. A booking card arrives as soon as a customer asks for a
time, before you have accepted it, so the message says only what is true by then: the request
came in. The card's title is your own question, so it is not put into the message.

```json
{
  "id": "booking-thanks",
  "name": "Thank customers for booking requests",
  "when": { "archetype": "booking" },
  "do": [
    {
      "kind": "send-text",
      "app": "whatsapp",
      "contact": "{{card.contact}}",
      "text": "Thank you for your booking request! We have received it and will confirm the time with you shortly."
    }
  ]
}
```

A tool call for cards about invoices:

```json
{
  "id": "log-invoices",
  "name": "Log invoices in the accounts sheet",
  "when": { "titleContains": "invoice" },
  "do": [
    {
      "kind": "mcp",
      "serverId": "accounts",
      "tool": "append_row",
      "args": { "sheet": "Invoices", "text": "{{card.title}} — {{card.subtitle}}" }
    }
  ]
}
```

A form filled from a data-entry card:

```json
{
  "id": "enter-orders",
  "name": "Enter orders in the till",
  "when": { "archetype": "dataentry", "sourceKind": "watcher" },
  "do": [
    {
      "kind": "fill-form",
      "appName": "Till",
      "title": "New order",
      "fields": [
        { "label": "Customer", "value": "{{card.contact}}" },
        { "label": "Note", "value": "{{card.body}}" }
      ]
    }
  ]
}
```

An instruction for the local AI:

```json
{
  "id": "sort-reviews",
  "name": "Sort reviews",
  "when": { "archetype": "review" },
  "do": [
    { "kind": "ask", "prompt": "Read this review and suggest a short, friendly answer: {{card.body}}" }
  ]
}
```

A page of its own with a weekly button:

```json
{
  "id": "weekly-summary",
  "name": "Weekly summary",
  "surface": {
    "label": "Weekly summary",
    "panel": [
      { "note": "Asks the local AI for a summary of the week every Monday morning." },
      { "fields": [ { "label": "When", "value": "Mondays 09:00" } ] },
      {
        "trigger": {
          "label": "Summarise now",
          "schedule": { "every": "week", "weekday": 1, "at": "09:00" },
          "do": [ { "kind": "ask", "prompt": "Summarise this week's bookings and payments." } ]
        }
      }
    ]
  }
}
```

## Good to know

- Everything a mod proposes still needs your approval.
- `ask` runs on Korvane's local AI and is bounded by the per-minute action limits.
- A mod with a mistake is skipped whole, never half-loaded. Common mistakes: a missing `id` or
  `name`; `when` without `do` (or the other way round); an empty `when`; an unknown action `kind`;
  a missing field of an action; a `label` longer than 24 characters; a `panel` with no block or more
  than 12; a `fields` block with no row or more than 8; a card template inside a trigger; a schedule
  that is not one of the three shapes.
- Of two files with the same `id`, the first in alphabetical order of file names wins.
- Each mod is vouched for once on the Automations page before it acts.
- Every action is attributed to `mod:` and the mod's id.

## Installing

1. Save the mod as a `.json` file in this folder.
2. Restart Korvane (the folder is read at start), or press Refresh on the Automations page.
3. Acknowledge the mod on the Automations page.
)MD";
  return text;
}

}  // namespace korvane
