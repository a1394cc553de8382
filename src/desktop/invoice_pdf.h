// Invoices as PDF files in Downloads: the app's page printed to a reserved
// new file, checked, and remembered so that only files this run saved can
// be shown in the file manager.
#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "kernel/app_error.h"
#include "platform/page_pdf.h"

namespace korvane {

Result<std::string> invoice_save_pdf(const std::string& file_name);
Status invoice_show_pdf(const std::string& path);

// How the page gets printed and how long a save waits for it; tests put a
// stand-in printer and a short wait here. An empty printer restores the
// window's own.
using PagePrinter =
    std::function<void(const std::string& path, const PdfPageSetup&, std::function<void(PagePrintOutcome)> done)>;
void invoice_pdf_set_printer_for_tests(PagePrinter printer, std::chrono::milliseconds wait);
// Likewise for showing a file in the file manager.
using FileShower = std::function<std::expected<void, std::string>(const std::string& path)>;
void invoice_pdf_set_shower_for_tests(FileShower shower);

// Paths saved this run, oldest first (at most 512).
void invoice_pdf_remember(const std::string& path);
// Two paths equal component by component: "/" and "\" alike, empty and "."
// components ignored, letters compared exactly.
bool same_path_components(const std::string& a, const std::string& b);

}  // namespace korvane
