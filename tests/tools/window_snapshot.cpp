// Renders the main window in a series of fixture states to PNG files, so that a person can look
// at the Camera Scan and Grid Scan screens without a camera or a scan.
//
//   QT_QPA_PLATFORM=offscreen build/window_snapshot [output folder]
//
// The folder (default "window-snapshots" in the current folder) is created when missing; one
// PNG per state is written into it and its path printed.

#include "ui/main_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QQuickWindow>
#include <QTest>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using velunor::ui::DetectedCodeRow;
using velunor::ui::MainWindow;
using velunor::ui::SheetCellRow;

namespace {

// A stand-in camera frame: a desk-coloured gradient with a pale pack and bar-like stripes.
QImage camera_picture(int width, int height) {
  // A new QImage holds undefined pixels; the gradient below covers the whole rectangle, so none of
  // them show.
  QImage image(width, height, QImage::Format_RGB888);
  QPainter painter(&image);
  QLinearGradient gradient(0, 0, width, height);
  gradient.setColorAt(0, QColor(0x5a, 0x4a, 0x3c));
  gradient.setColorAt(1, QColor(0x2e, 0x25, 0x1e));
  painter.fillRect(image.rect(), gradient);
  // The pack sits in the middle: for 1280×720 it starts at (256, 180) and measures 768×360.
  const QRect pack(width / 5, height / 4, width * 3 / 5, height / 2);
  painter.fillRect(pack, QColor(0xf2, 0xf0, 0xea));
  int x = pack.left() + pack.width() / 8;
  for (int i = 0; i < 40; ++i) {
    // Bar widths run 2, 4, 6, 3, 5 and repeat, and the gaps run 3, 4, 5. They are fixed pixel
    // counts that don't grow with the picture, and nothing is random, so every run draws the same
    // stripes.
    const int bar = (i * 7 % 5) + 2;
    painter.fillRect(QRect(x, pack.top() + pack.height() / 4, bar, pack.height() / 2), Qt::black);
    x += bar + 3 + (i % 3);
  }
  return image;
}

// A stand-in sheet picture: seven columns by four rows of numbered boxes.
QImage sheet_picture(int width, int height) {
  QImage image(width, height, QImage::Format_RGB888);
  image.fill(QColor(0xfa, 0xfa, 0xf5));
  QPainter painter(&image);
  painter.setPen(QPen(QColor(0x27, 0xae, 0x60), 4));
  QFont font = painter.font();
  font.setPixelSize(height / 20);
  painter.setFont(font);
  // An eighth and a fifth of the picture for seven columns and four rows leave half a cell free on
  // each side. At 1600×1000 a cell is 200×200 and the first box starts at (108, 108), 184 pixels
  // wide and high.
  const int cell_w = width / 8;
  const int cell_h = height / 5;
  int number = 1;
  // Columns form the outer loop, so numbers run downwards: 1 to 4 in the first column, 28 at the
  // bottom of the last.
  for (int column = 0; column < 7; ++column) {
    for (int row = 0; row < 4; ++row) {
      const QRect box(cell_w / 2 + column * cell_w + 8, cell_h / 2 + row * cell_h + 8, cell_w - 16,
                      cell_h - 16);
      painter.drawRect(box);
      painter.drawText(box, Qt::AlignCenter, QString::number(number++));
    }
  }
  return image;
}

// Cycles through the five samples, two of which have an empty name. From the sixth row on, the
// code is replaced so that codes stay distinct while the other fields repeat: row index 5 gets
// 8470000039595 with the first sample's name.
std::vector<DetectedCodeRow> detected_codes(int rows) {
  const std::vector<DetectedCodeRow> samples = {
      {"8470007109454", "IBUPROFENO CINFA 600 mg COMPRIMIDOS RECUBIERTOS CON PELICULA EFG", 2},
      {"8470006543211", "PARACETAMOL KERN PHARMA 1 g", 1},
      {"0108470006604502172612311012345A21XYZ987654", "", 1},
      {"8470009876543", "OMEPRAZOL NORMON 20 mg", 12},
      {"8470001234568", "", 3},
  };
  std::vector<DetectedCodeRow> out;
  for (int i = 0; i < rows; ++i) {
    DetectedCodeRow row = samples[static_cast<std::size_t>(i) % samples.size()];
    if (i >= static_cast<int>(samples.size())) {
      row.code = std::to_string(8470000000000LL + i * 7919LL);
    }
    out.push_back(row);
  }
  return out;
}

// Rows are numbered from 1, and the third carries the long GS1 string instead of a 13-digit
// number. Each fifth row lacks the COMPRIMIDOS ending, so name lengths vary. The GS1 literal is
// split right after \x1d because a hex escape takes in every hex digit that follows, and the "21"
// would become part of it.
std::vector<SheetCellRow> sheet_cells(int rows) {
  const char *names[] = {"IBUPROFENO CINFA 600 mg", "PARACETAMOL KERN 1 g",
                         "OMEPRAZOL NORMON 20 mg",  "AMOXICILINA SANDOZ 500 mg",
                         "ENALAPRIL CINFA 20 mg",   "METFORMINA TEVA 850 mg"};
  // A pack's GS1 element string with the longest batch and serial: the widest code a card shows.
  const std::string gs1 = "010847000650011817271231"
                          "10LOTE2027A4B5C6D7E8F9\x1d"
                          "21SN00012345678901234X";
  std::vector<SheetCellRow> out;
  for (int i = 0; i < rows; ++i) {
    const std::string code = i == 2 ? gs1 : std::to_string(8470000100000LL + i * 1237LL);
    out.push_back({std::to_string(i + 1), code,
                   std::string(names[i % 6]) + (i % 5 == 4 ? "" : " COMPRIMIDOS"), "detected"});
  }
  return out;
}

// Runs the event loop for five rounds, at least 50 ms in total, since handling one event can post
// others that a later round has to pick up. It waits for no particular condition.
void settle(QQuickWindow *window) {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(10);
  }
  (void)window;
}

} // namespace

int main(int argc, char **argv) {
  const QString folder =
      argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("window-snapshots");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    // Qt reads this variable when the GUI application object is constructed, so it has to be set
    // before the window is created. A platform chosen by the caller is kept; an empty value counts
    // as none.
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  auto made = MainWindow::create();
  if (!made) {
    std::fprintf(stderr, "Error: %s\n", made.error().c_str());
    return 1;
  }
  // The window pointer is taken after the move, from the object that lives until main returns.
  MainWindow window = std::move(*made);
  QQuickWindow *quick = window.quick_window();
  // mkpath also creates missing parent folders and succeeds when the folder already exists.
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "Error: cannot create %s\n", qPrintable(folder));
    return 1;
  }
  quick->show();
  if (!QTest::qWaitForWindowExposed(quick)) {
    std::fprintf(stderr, "Error: the window was not exposed\n");
    return 1;
  }

  // Applies one state, lets the window catch up, then grabs and saves it. The same window serves
  // all pictures, so each state builds on the ones before it; moving or inserting a step changes
  // the later pictures. A failed save is reported and returned, not thrown.
  const auto shoot = [&](const char *name, const std::function<void()> &arrange) {
    arrange();
    settle(quick);
    const QString path = QDir(folder).filePath(QString::fromUtf8(name) + ".png");
    if (!quick->grabWindow().save(path)) {
      std::fprintf(stderr, "Error: cannot write %s\n", qPrintable(path));
      return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
  };
  // The property is found by name at run time: setProperty on a name the window doesn't declare
  // adds a dynamic property without an error, so a rename has to be repeated here.
  const auto select_tab = [&](int tab) { quick->setProperty("active_tab", tab); };

  // With &= each call is still made after a failure, so one unwritable file doesn't hold back the
  // rest; && would skip them.
  bool ok = true;
  ok &= shoot("01_camera_new_window", [&] {});
  ok &= shoot("02_camera_live", [&] {
    window.set_camera_names({"NETUM Scanner", "Integrated Camera", "USB Video"});
    window.set_selected_camera(0);
    window.set_camera_frame(camera_picture(1280, 720));
  });
  ok &= shoot("03_camera_scanning", [&] { window.set_camera_status("scanning"); });
  ok &= shoot("04_camera_complete", [&] {
    window.set_camera_codes(detected_codes(5));
    window.set_camera_code_count(5);
    window.set_camera_status("complete");
  });
  // The status stays "complete" from the previous step, which makes this a finished scan without
  // codes.
  ok &= shoot("05_camera_complete_empty", [&] {
    window.set_camera_codes({});
    window.set_camera_code_count(0);
  });
  ok &= shoot("06_camera_many_rows", [&] {
    window.set_camera_codes(detected_codes(30));
    window.set_camera_code_count(30);
  });
  ok &=
      shoot("07_camera_portrait_frame", [&] { window.set_camera_frame(camera_picture(600, 900)); });
  ok &= shoot("08_grid_new", [&] {
    window.set_camera_frame(QImage());
    select_tab(1);
  });
  ok &= shoot("09_grid_live", [&] { window.set_camera_frame(camera_picture(1280, 720)); });
  ok &= shoot("10_grid_scanning", [&] {
    window.set_grid_results({});
    window.set_grid_sheet_id("");
    window.set_grid_drug_count(0);
    window.set_grid_status("scanning");
  });
  ok &= shoot("11_grid_complete", [&] {
    window.set_camera_frame(sheet_picture(1600, 1000));
    window.set_grid_results(sheet_cells(12));
    window.set_grid_sheet_id("QZ2024000123");
    window.set_grid_drug_count(12);
    window.set_grid_status("complete");
  });
  // Again the "complete" status and the sheet picture carry over from the step before.
  ok &= shoot("12_grid_complete_nothing_found", [&] {
    window.set_grid_results({});
    window.set_grid_sheet_id("");
    window.set_grid_drug_count(0);
  });
  // The camera tab now shows what the steps left behind: the 30 codes of step 06 and the sheet
  // picture that step 11 set as the frame.
  ok &= shoot("13_camera_after_grid", [&] { select_tab(0); });
  quick->hide();
  return ok ? 0 : 1;
}
