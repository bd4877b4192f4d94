/*
 * Turns a collected list of medicines into a PDF at a path the user picks. Control passes from
 * handle_export_pdf to the dialog's callback and from there to a background task running
 * write_export. The identifier and the items travel along that path as one shared, constant pair,
 * so nothing can change them after the dialog opens.
 */
#include "app/gui/pdf_export.h"

#include "common/config_dir.h"
#include "common/logging.h"
#include "common/printable.h"

namespace velunor::app {

SaveDialogRequest export_dialog_request(std::string_view sheet_id) {
  return SaveDialogRequest{
      .title = "Exportar lista de medicamentos",
      .filters = {{"PDF", {"pdf"}}},
      .default_name = default_report_file_name(sheet_id),
      .start_folder = read_remembered_export_dir(),
  };
}

void write_export(const std::string &sheet_id, const std::vector<ExportItem> &items,
                  const std::filesystem::path &chosen, const ExportServices &services) {
  remember_export_dir(chosen);
  const auto pages = layout_report(sheet_id, items, services.date_text());
  auto &log = log::logger(log::kGui);
  if (auto written = write_report_pdf(pages, services.find_fonts(), chosen); written)
    log.info("📄 PDF saved to: {}", printable(chosen.string()));
  else
    log.error("Failed to save PDF: {}", printable(written.error()));
}

void handle_export_pdf(std::string sheet_id, std::vector<ExportItem> items,
                       const ExportServices &services) {
  // Sorting has to happen before the items move into the constant job; write_export lays them out
  // in the order it receives.
  sort_export_items(items);
  if (items.empty()) {
    log::logger(log::kGui).warn("No drugs to export");
    return;
  }
  // The export works on its own copies: a scan started meanwhile changes nothing in it.
  auto job = std::make_shared<const std::pair<std::string, std::vector<ExportItem>>>(
      std::move(sheet_id), std::move(items));
  // Both lambdas hold services by value, because the caller's reference may be gone when the
  // dialog answers or the task runs.
  services.dialog->ask(export_dialog_request(job->first),
                       [job, services](std::optional<std::filesystem::path> chosen) {
                         if (!chosen)
                           return;
                         services.run_in_background([job, services, path = std::move(*chosen)] {
                           write_export(job->first, job->second, path, services);
                         });
                       });
}

} // namespace velunor::app
