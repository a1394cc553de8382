#!/usr/bin/python3
"""Writes the windows the OCR comparison reads: HTML pages shown in a browser
window and the text a GTK form shows, each with its true text.

  ocr_compare_pages.py OUTDIR

For every window NAME it writes OUTDIR/NAME.html (or OUTDIR/NAME.form.json for
the GTK form) and OUTDIR/NAME.truth.json:
  {"size": [w, h], "regions": [{"rect": [x, y, w, h], "lines": ["...", ...]}]}
A region is a pane of the window; its lines are its visual rows top to bottom,
the cells of a row joined by one space. Everything is placed at fixed pixel
positions, without wrapping, so the rows are known exactly.
"""
import html
import json
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


class Page:
    def __init__(self, name, w, h, bg, fg, font="DejaVu Sans"):
        self.name, self.w, self.h = name, w, h
        self.bg, self.fg, self.font = bg, fg, font
        self.divs = []
        self.regions = []

    def region(self, x, y, w, h, bg=None):
        self.regions.append({"rect": [x, y, w, h], "lines": []})
        if bg:
            self.divs.append(f'<div style="left:{x}px;top:{y}px;width:{w}px;height:{h}px;background:{bg}"></div>')

    def box(self, x, y, w, h, bg, radius=0, border=None):
        b = f"border:1px solid {border};" if border else ""
        self.divs.append(
            f'<div style="left:{x}px;top:{y}px;width:{w}px;height:{h}px;background:{bg};border-radius:{radius}px;{b}"></div>'
        )

    def row(self, y, cells, size=14, color=None, weight=400, counted=True):
        """One visual row: cells are (x, text) or (x, text, color)."""
        texts = []
        for cell in cells:
            x, text = cell[0], cell[1]
            c = cell[2] if len(cell) > 2 else (color or self.fg)
            self.divs.append(
                f'<div style="left:{x}px;top:{y}px;font-size:{size}px;color:{c};font-weight:{weight}">{html.escape(text)}</div>'
            )
            texts.append(text)
        if counted:
            self.regions[-1]["lines"].append(" ".join(texts))

    def write(self):
        body = "\n".join(self.divs)
        page = f"""<!doctype html><html><head><meta charset="utf-8"><title>{self.name}</title><style>
html,body{{margin:0;padding:0;overflow:hidden;background:{self.bg};color:{self.fg};font-family:'{self.font}';}}
body>div{{position:absolute;white-space:pre;line-height:1.25;}}
</style></head><body>
{body}
<script>document.fonts.ready.then(()=>requestAnimationFrame(()=>requestAnimationFrame(()=>{{document.title='ready-{self.name}';}})));</script>
</body></html>"""
        with open(os.path.join(out, self.name + ".html"), "w") as f:
            f.write(page)
        truth = {"size": [self.w, self.h], "regions": self.regions}
        with open(os.path.join(out, self.name + ".truth.json"), "w") as f:
            json.dump(truth, f, indent=1)


def mail():
    p = Page("mail", 1920, 1200, "#ffffff", "#1f2328")
    p.region(0, 0, 1920, 52, "#f3f4f6")
    x = 16
    cells = []
    for label in ["Get Messages", "Write", "Reply", "Reply All", "Forward", "Archive", "Junk", "Delete"]:
        w = 24 + 8 * len(label)
        p.box(x - 8, 10, w + 4, 30, "#ffffff", 6, "#d0d4da")
        cells.append((x, label))
        x += w + 16
    p.box(1500, 10, 400, 30, "#ffffff", 6, "#d0d4da")
    cells.append((1514, "Search messages", "#6b7280"))
    p.row(16, cells, size=14)

    p.region(0, 52, 260, 1148, "#f8f9fb")
    p.row(72, [(16, "anna@bergbakery.example")], size=13, weight=700)
    folders = ["Inbox (12)", "Drafts (1)", "Sent", "Archive", "Junk", "Trash", "Orders", "Suppliers", "Receipts 2026"]
    for i, f in enumerate(folders):
        p.row(108 + 32 * i, [(32, f)], size=14)
    p.row(420, [(16, "Local Folders")], size=13, weight=700)
    p.row(452, [(32, "Outbox")], size=14)

    p.region(260, 52, 760, 1148)
    p.box(260, 52, 1, 1148, "#d0d4da")
    p.row(68, [(276, "From", "#57606a"), (500, "Subject", "#57606a"), (920, "Date", "#57606a")], size=13, weight=700)
    rows = [
        ("Marta Kowalski", "Invoice 2026-118 is overdue", "09:42"),
        ("Oven Parts Ltd", "Your order #55120 has shipped", "08:17"),
        ("Jonas Weber", "Re: Catering for 40 guests on Friday", "Yesterday"),
        ("Bank Notices", "Statement for February 2026", "Yesterday"),
        ("Lea Fischer", "Can we move the tasting to 3 pm?", "Mon 16:05"),
        ("Grain Mill Co.", "Price list 2026 (flour +4.5%)", "Mon 11:30"),
        ("Tom Hansen", "Wedding cake: 3 tiers, lemon & vanilla", "Sun 20:48"),
        ("City Market", "Stall fee reminder: EUR 85.00", "Sat 09:12"),
        ("Priya Nair", "Gluten-free options for the office lunch", "Fri 14:22"),
        ("Delivery Team", "Route change for 12 March", "Fri 07:55"),
        ("Karl Jensen", "Thanks for the quick delivery!", "Thu 18:31"),
        ("Accounting", "Q1 VAT return: 3 documents missing", "Thu 10:04"),
        ("Sofia Rossi", "Re: Re: Bread subscription (weekly)", "Wed 19:40"),
        ("Packaging Pro", "Quote 7781 for 2,000 boxes", "Wed 09:15"),
        ("Ben Carter", "Allergy question about the rye loaf", "Tue 17:02"),
        ("Health Office", "Inspection on 2026-03-18 at 10:00", "Tue 08:30"),
    ]
    for i, (who, subject, date) in enumerate(rows):
        y = 104 + 40 * i
        if i == 0:
            p.box(261, y - 10, 759, 38, "#dbeafe")
        p.row(y, [(276, who), (500, subject), (920, date, "#57606a")], size=14, weight=700 if i < 2 else 400)

    p.region(1020, 52, 900, 1148)
    p.box(1020, 52, 1, 1148, "#d0d4da")
    p.row(76, [(1044, "Invoice 2026-118 is overdue")], size=20, weight=700)
    head = [
        ("From:", "Marta Kowalski <marta@kowalski-catering.example>"),
        ("To:", "Anna Berg <anna@bergbakery.example>"),
        ("Date:", "Tue, 10 Mar 2026 09:42"),
    ]
    for i, (k, v) in enumerate(head):
        p.row(120 + 26 * i, [(1044, k, "#57606a"), (1110, v)], size=13)
    body = [
        "Hello Anna,",
        "",
        "our invoice 2026-118 from 12 February is still open. The total is",
        "1,234.50 EUR for the catering on 7 February (40 guests, two buffets).",
        "Could you please pay it by 20 March, or tell me if something is wrong?",
        "",
        "Bank: Nordbank, IBAN DE12 3456 7890 1234 5678 90",
        "Reference: INV-2026-118",
        "",
        "If you already paid, please send me the transfer date.",
        "",
        "Kind regards,",
        "Marta Kowalski",
        "Kowalski Catering | +49 40 5550 1234",
    ]
    y = 220
    for line in body:
        if line:
            p.row(y, [(1044, line)], size=15)
        y += 26
    p.write()


def chat():
    p = Page("chat", 1000, 900, "#eef1f5", "#111827")
    p.region(0, 0, 1000, 64, "#ffffff")
    p.row(12, [(72, "Jonas Weber")], size=16, weight=700)
    p.row(36, [(72, "online, last message 10:12")], size=12, color="#6b7280")
    p.box(20, 12, 40, 40, "#93c5fd", 20)

    p.region(0, 64, 1000, 760)
    msgs = [
        ("in", ["Hi Anna! Are we still on for Friday?", "40 guests, starting at 18:30."], "10:02"),
        ("out", ["Yes, all set. Two buffets and the", "lemon tart for dessert."], "10:04"),
        ("in", ["Great. One guest is vegan and two", "need gluten-free bread."], "10:05"),
        ("out", ["No problem, I will add 3 vegan plates", "and a gluten-free loaf (EUR 6.50)."], "10:07"),
        ("in", ["Perfect. Can you send the updated", "quote to jonas.weber@example.org?"], "10:09"),
        ("out", ["Sent: quote Q-2026-031, total 1,418.00 EUR."], "10:11"),
        ("in", ["Thanks! Paying 50% deposit today."], "10:12"),
    ]
    y = 84
    for side, lines, time in msgs:
        width = max(len(s) for s in lines) * 9 + 40
        h = 22 * len(lines) + 34
        x = 24 if side == "in" else 1000 - 24 - width
        bg, fg, muted = ("#ffffff", "#111827", "#6b7280") if side == "in" else ("#2563eb", "#ffffff", "#dbeafe")
        p.box(x, y, width, h, bg, 14)
        for i, s in enumerate(lines):
            p.row(y + 10 + 22 * i, [(x + 16, s, fg)], size=15)
        p.row(y + h - 22, [(x + width - 56, time, muted)], size=12)
        y += h + 16

    p.region(0, 824, 1000, 76, "#ffffff")
    p.box(20, 842, 860, 40, "#f3f4f6", 20)
    p.row(852, [(40, "Type a message", "#6b7280")], size=15, counted=False)
    p.regions[-1]["lines"].append("Type a message Send")
    p.box(896, 842, 84, 40, "#2563eb", 20)
    p.divs.append('<div style="left:918px;top:852px;font-size:15px;color:#ffffff;font-weight:700">Send</div>')
    p.write()


def dark():
    p = Page("dark", 1280, 800, "#1e1f22", "#dbdee1")
    p.region(0, 0, 240, 800, "#2b2d31")
    p.row(18, [(16, "Berg Bakery")], size=16, weight=700, color="#f2f3f5")
    p.row(56, [(16, "TEXT CHANNELS")], size=12, weight=700, color="#949ba4")
    for i, c in enumerate(["# general", "# orders", "# deliveries", "# suppliers", "# staff-rota"]):
        p.row(84 + 30 * i, [(24, c)], size=15, color="#b5bac1" if i != 1 else "#f2f3f5")
    p.row(250, [(16, "DIRECT MESSAGES")], size=12, weight=700, color="#949ba4")
    for i, c in enumerate(["Marta Kowalski", "Jonas Weber", "Lea Fischer"]):
        p.row(278 + 30 * i, [(24, c)], size=15, color="#b5bac1")

    p.region(240, 0, 1040, 800, "#313338")
    p.row(16, [(264, "# orders"), (380, "Orders to confirm before noon", "#949ba4")], size=15, weight=700)
    p.box(240, 52, 1040, 1, "#3f4147")
    msgs = [
        ("Lea Fischer", "Today at 08:14", ["Order 4471: 12 rye loaves and 30 rolls for the Hotel Linde.",
                                             "They want delivery before 7:30, is that possible?"]),
        ("Karl Jensen", "Today at 08:20", ["Yes, the van leaves at 6:45. I will take it."]),
        ("Priya Nair", "Today at 08:41", ["New order from the office park: 25 lunch boxes, 2 vegan.",
                                           "Budget EUR 9.80 per box, invoice to accounts@parkoffice.example"]),
        ("Lea Fischer", "Today at 09:02", ["Can someone confirm the Saturday cake for Mrs. Olsen?",
                                            "Chocolate, 24 cm, text: \"Happy 70th Birthday, Ingrid!\""]),
        ("Karl Jensen", "Today at 09:05", ["Confirmed. Pick-up Saturday 11:00, paid 45.00 EUR in advance."]),
    ]
    y = 72
    for who, when, lines in msgs:
        p.box(264, y + 2, 40, 40, "#5865f2", 20)
        p.row(y, [(320, who, "#f2f3f5"), (320 + 10 * len(who) + 16, when, "#949ba4")], size=15, weight=700)
        for i, s in enumerate(lines):
            p.row(y + 26 + 24 * i, [(320, s)], size=15)
        y += 26 + 24 * len(lines) + 28
    p.box(264, 730, 990, 48, "#383a40", 8)
    p.row(744, [(284, "Message #orders", "#6d6f78")], size=15)
    p.write()


def form():
    """The GTK form: its fields and buttons; the truth is what the window shows."""
    fields = [
        ("Customer name", "Anna Berg"),
        ("Email", "anna.berg@example.com"),
        ("Invoice number", "2026-118"),
        ("Amount (EUR)", "1,234.50"),
        ("Due date", "2026-03-31"),
        ("Notes", "Deliver to the back door, ring twice."),
    ]
    spec = {"title": "Order form", "size": [640, 420], "heading": "New order", "fields": fields,
            "check": "Send a confirmation email", "buttons": ["Cancel", "Save order"]}
    with open(os.path.join(out, "form.form.json"), "w") as f:
        json.dump(spec, f, indent=1)
    lines = [spec["heading"]] + [f"{k} {v}" for k, v in fields] + [spec["check"], " ".join(spec["buttons"])]
    truth = {"size": spec["size"], "regions": [{"rect": [0, 0] + spec["size"], "lines": lines}]}
    with open(os.path.join(out, "form.truth.json"), "w") as f:
        json.dump(truth, f, indent=1)


def label():
    """The tight label: one line of text with hardly any margin."""
    truth = {"size": [521, 34], "regions": [{"rect": [0, 0, 521, 34], "lines": ["Invoice 2026-118 total 1,234.50 EUR"]}]}
    with open(os.path.join(out, "label.truth.json"), "w") as f:
        json.dump(truth, f, indent=1)


# Running text as a mail or a document shows it: every line set by hand, so
# the rows are known; the words from the reading faults found so far (glued
# words after a comma or full stop, amounts).
PROSE = [
    "Thank you for the order of 12 March. We keep every delivery note in one directory, and the",
    "invoices go to the shared location. Therefore, no copy is lost when a laptop fails or is replaced.",
    "The total for February is 24,095.68 EUR, of which 1,418.00 EUR is still open (invoice 2026-118).",
    "Please check the attached list before Friday; the driver leaves at 6:45 and cannot wait long.",
    "If anything is missing, write to orders@bergbakery.example or call +49 40 5550 1234 in the morning.",
    "The new price list starts on 1 April: rye loaves 3.20 EUR, rolls 0.45 EUR, lemon tart 18.50 EUR.",
    "We would like to thank you for your patience during the move, which took longer than planned.",
    "From next week, orders placed after 14:00 are baked the following day and delivered by 7:30.",
    "Kind regards, and see you at the tasting on Thursday afternoon in the new shop at Hafenstrasse 12.",
]


def prose(name, font, size, lead, w, h):
    """Dense running text: one pane, lines `lead` pixels apart."""
    p = Page(name, w, h, "#ffffff", "#1f2328", font)
    p.region(0, 0, w, h)
    for i, line in enumerate(PROSE):
        p.row(16 + lead * i, [(16, line)], size=size)
    p.write()


def table():
    """A monospaced table of amounts, as a terminal or a ledger shows it."""
    p = Page("table", 760, 330, "#ffffff", "#1f2328", "Liberation Mono")
    p.region(0, 0, 760, 330)
    rows = [
        ("Date", "Reference", "Customer", "Amount EUR"),
        ("2026-02-03", "INV-2026-101", "Hotel Linde", "24,095.68"),
        ("2026-02-07", "INV-2026-104", "Kowalski Catering", "1,234.50"),
        ("2026-02-11", "INV-2026-109", "Office Park", "245.00"),
        ("2026-02-12", "INV-2026-118", "Marta Kowalski", "1,418.00"),
        ("2026-02-19", "CRN-2026-007", "City Market", "-85.00"),
        ("2026-02-24", "INV-2026-131", "Jonas Weber", "11,111.11"),
        ("2026-02-28", "INV-2026-140", "Grain Mill Co.", "3,907.25"),
        ("", "", "Total", "41,923.54"),
    ]
    for i, (d, ref, who, amount) in enumerate(rows):
        cells = [(x, t) for x, t in ((16, d), (136, ref), (288, who), (600 + 8 * (10 - len(amount)), amount)) if t]
        p.row(16 + 30 * i, cells, size=13)
    p.write()


mail()
chat()
dark()
form()
label()
prose("prose", "DejaVu Sans", 12, 17, 760, 180)
prose("lato", "Lato", 11, 16, 640, 170)
prose("nimbus", "Nimbus Sans", 11, 16, 640, 170)
table()
