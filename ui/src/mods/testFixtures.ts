// Fixtures shared by the tests of the mods: the guide's own examples, and a
// local zone with a daylight-saving gap.

import type { LocalZone } from './schedule';

// The examples of the folder's guide, as an operator copies them.
export const GUIDE_EXAMPLES = {
  bookingThanks: `{
  "id": "booking-thanks",
  "name": "Thank customers for bookings",
  "when": { "archetype": "booking" },
  "do": [
    {
      "kind": "send-text",
      "app": "whatsapp",
      "contact": "{{card.contact}}",
      "text": "Thank you! Your booking is noted: {{card.title}}"
    }
  ]
}`,
  logInvoices: `{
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
}`,
  enterOrders: `{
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
}`,
  sortReviews: `{
  "id": "sort-reviews",
  "name": "Sort reviews",
  "when": { "archetype": "review" },
  "do": [
    { "kind": "ask", "prompt": "Read this review and suggest a short, friendly answer: {{card.body}}" }
  ]
}`,
  weeklySummary: `{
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
}`,
};

// A zone one hour ahead of UTC that moves to two hours at 2027-03-28 01:00 UTC:
// local 02:00 to 03:00 that night does not exist.
export const GAP_UTC = Date.UTC(2027, 2, 28, 1, 0);
const H = 3_600_000;
export const gapZone: LocalZone = {
  date(ms) {
    const local = new Date(ms + (ms < GAP_UTC ? H : 2 * H));
    return { year: local.getUTCFullYear(), month: local.getUTCMonth(), day: local.getUTCDate() };
  },
  instant(y, mo, d, h, mi) {
    const wall = Date.UTC(y, mo, d, h, mi);
    if (wall - H < GAP_UTC) return wall - H;
    if (wall - 2 * H >= GAP_UTC) return wall - 2 * H;
    return wall - H; // inside the gap: read with the offset before it, which lands after the gap
  },
};
