// Documents and files of the desktop subsystem: rows of the command table.
#include "desktop/export_files.h"
#include "desktop/invoice_pdf.h"
#include "desktop/paddle_ocr.h"
#include "kernel/command.h"
#include "store/mods.h"

namespace korvane {

std::vector<CommandEntry> desktop_documents_commands() {
  using Text = std::string;
  return {
      // reading text in images
      async_cmd("pp_ocr_boxes", pp_ocr_boxes, Arg<Bytes>{"png"}),
      async_cmd("pp_ocr_recognize", pp_ocr_recognize, Arg<Bytes>{"png"}),
      // Markdown export to Downloads
      sync_cmd("export_save_markdown", export_save_markdown, Arg<Text>{"fileName"}, Arg<Text>{"content", TextKind::Long}),
      // invoice PDFs
      async_cmd("invoice_save_pdf", invoice_save_pdf, Arg<Text>{"fileName"}),
      sync_cmd("invoice_show_pdf", invoice_show_pdf, Arg<Text>{"path"}),
      // the mods folder
      sync_cmd("list_mods", list_mods),
      sync_cmd("write_mod", write_mod, Arg<Text>{"fileName"}, Arg<Text>{"contents", TextKind::Long}),
      sync_cmd("open_mods_dir", open_mods_dir),
  };
}

}  // namespace korvane
