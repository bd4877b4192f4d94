// The main window offscreen: its public properties and callbacks, the tab bar, the Camera Scan
// screen with its start button, placeholders and code list, the links shared by both screens,
// accessibility, posting from other threads, the event loop and a missing display.

#include "support/gui_helpers.h"
#include "ui/camera_frame.h"
#include "ui/gui_application.h"
#include "ui/main_window.h"
#include "ui/window_state.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using velunor::ui::CameraFrame;
using velunor::ui::DetectedCodeRow;
using velunor::ui::MainWindow;
using velunor::ui::SheetCellRow;
using velunor::ui::WeakWindow;

namespace {

// Depth-first search of the visual tree, starting with the item itself and including hidden items.
// The first match wins, so a name used on both screens has to be looked up from its screen. A null
// start gives null, which lets lookups be chained without a check in between.
QQuickItem *find(QQuickItem *from, const QString &name) {
  if (from == nullptr) {
    return nullptr;
  }
  if (from->objectName() == name) {
    return from;
  }
  for (QQuickItem *child : from->childItems()) {
    if (QQuickItem *found = find(child, name)) {
      return found;
    }
  }
  return nullptr;
}

QColor colour_of(const QObject *item) { return item->property("color").value<QColor>(); }

// Runs the event loop until `done` holds, at most for the tests' bound of a wait.
void wait_until(const std::function<bool()> &done) {
  // The steady clock is not moved by changes of the system time. Running out of time is not
  // reported here, so callers check the condition again or use what it stands for.
  const auto end = std::chrono::steady_clock::now() + velunor::testing::kWaitLimit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(5);
  }
}

// Codes have 13 digits as long as i stays below 90: row 0 is 8470000000010 with count 1, row 29 is
// 8470000000039 with count 30.
std::vector<DetectedCodeRow> numbered_rows(int count) {
  std::vector<DetectedCodeRow> rows;
  for (int i = 0; i < count; ++i) {
    rows.push_back({"84700000000" + std::to_string(10 + i), "Product " + std::to_string(i), i + 1});
  }
  return rows;
}

// A fresh window per test, shown so that it draws and takes input.
class MainWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Qt reads this variable when the application object is created, so it is set before that, and
    // only if the caller has not chosen a platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
      qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // A QApplication, as in every GUI test: QtTest takes the application for one.
    velunor::testing::ensure_widgets_application();
    auto made = MainWindow::create();
    ASSERT_TRUE(made) << made.error();
    // Held in an optional so that a test can destroy the window early and look at what happens
    // afterwards.
    window_.emplace(std::move(*made));
    ASSERT_FALSE(quick()->isVisible()) << "the window is created hidden";
    quick()->show();
    // Clicks and grabbed pictures need a window that is really exposed; show() alone only asks for
    // it.
    ASSERT_TRUE(velunor::testing::wait_for_exposed(quick()));
    settle();
  }

  void TearDown() override {
    window_.reset();
    // Lets events still queued after the window's destruction run before the next test builds its
    // own.
    QCoreApplication::processEvents();
  }

  // Valid only while the window exists: neither this nor quick() may be called after
  // window_.reset().
  MainWindow &window() { return *window_; }
  QQuickWindow *quick() { return window_->quick_window(); }

  // Lets bindings, loaders and list layouts run.
  void settle() {
    // The order matters. Events first bring new data to the bindings, then the list is laid out at
    // once instead of waiting for the next frame, and a second round handles what the layout set
    // off. The list is looked up each time and may be absent.
    QCoreApplication::processEvents();
    if (QQuickItem *list = item("CodeList")) {
      QMetaObject::invokeMethod(list, "forceLayout");
    }
    QTest::qWait(1);
    QCoreApplication::processEvents();
  }

  // Searches both screens and returns the first match; for names the two screens share, use
  // item_in.
  QQuickItem *item(const QString &name) { return find(quick()->contentItem(), name); }
  QQuickItem *item_in(const QString &screen, const QString &name) {
    return find(item(screen), name);
  }
  // What a conditional holder has loaded, or nullptr while its condition is false.
  QQuickItem *loaded(const QString &name) {
    // A Loader keeps its place in the tree when inactive and only its item property becomes null,
    // so a missing loader and an unloaded one both give nullptr here.
    QQuickItem *loader = item(name);
    return loader == nullptr ? nullptr : loader->property("item").value<QQuickItem *>();
  }
  QQuickItem *loaded_in(const QString &screen, const QString &name) {
    QQuickItem *loader = item_in(screen, name);
    return loader == nullptr ? nullptr : loader->property("item").value<QQuickItem *>();
  }

  static QPoint centre(const QQuickItem *item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  }
  static QRectF in_scene(const QQuickItem *item) {
    return {item->mapToScene(QPointF(0, 0)), QSizeF(item->width(), item->height())};
  }
  // Settles after the click, so a test can check the outcome on its next line.
  void click_at(QPoint point) {
    QTest::mouseClick(quick(), Qt::LeftButton, Qt::NoModifier, point);
    settle();
  }
  void click(const QQuickItem *item) { click_at(centre(item)); }

  std::optional<MainWindow> window_;
};

TEST_F(MainWindowTest, NewWindowShowsTheInitialValues) {
  EXPECT_EQ(quick()->title(), QStringLiteral("Velunor Scan"));
  EXPECT_EQ(quick()->width(), 1100);
  EXPECT_EQ(quick()->height(), 600);
  EXPECT_EQ(colour_of(quick()), QColor("#1a1a2e"));

  EXPECT_EQ(window().camera_names(), std::vector<std::string>{"No cameras found"});
  EXPECT_EQ(window().selected_camera(), 0);
  EXPECT_TRUE(window().camera_frame().isNull());
  EXPECT_EQ(window().camera_status(), "not-started");
  EXPECT_TRUE(window().camera_codes().empty());
  EXPECT_EQ(window().camera_code_count(), 0);
  EXPECT_EQ(window().grid_status(), "not-started");
  EXPECT_TRUE(window().grid_results().empty());
  EXPECT_EQ(window().grid_sheet_id(), "");
  EXPECT_EQ(window().grid_drug_count(), 0);

  // Both combo boxes list the placeholder entry as their current one.
  QQuickItem *camera_combo = item_in("CameraScanScreen", "CameraSelector");
  QQuickItem *grid_combo = item_in("GridScanScreen", "CameraChoice");
  ASSERT_NE(camera_combo, nullptr);
  ASSERT_NE(grid_combo, nullptr);
  // The placeholder is a real entry of the list, which is why the count is 1 and not 0.
  for (QQuickItem *combo : {camera_combo, grid_combo}) {
    EXPECT_EQ(combo->property("displayText").toString(), QStringLiteral("No cameras found"));
    EXPECT_EQ(combo->property("currentIndex").toInt(), 0);
    EXPECT_EQ(combo->property("count").toInt(), 1);
  }

  // Both screens have a holder of this name, so each is looked up below its own screen.
  QQuickItem *camera_placeholder = loaded_in("CameraScanScreen", "NoCameraPlaceholder");
  ASSERT_NE(camera_placeholder, nullptr);
  EXPECT_EQ(camera_placeholder->property("text").toString(), QStringLiteral("No camera feed"));
  EXPECT_EQ(colour_of(camera_placeholder), QColor("#666666"));
  ASSERT_NE(loaded_in("GridScanScreen", "NoCameraPlaceholder"), nullptr);

  QQuickItem *no_codes = loaded("NoCodesPlaceholder");
  ASSERT_NE(no_codes, nullptr);
  EXPECT_EQ(no_codes->property("text").toString(), QStringLiteral("No codes detected yet"));
  EXPECT_EQ(item("CodesTitle")->property("text").toString(), QStringLiteral("Detected Codes (0)"));
  EXPECT_EQ(item("CodeList")->property("count").toInt(), 0);

  // The active tab is blue and the other grey; visibility of the screens must agree with the
  // colours.
  EXPECT_EQ(colour_of(item("CameraTab")), QColor("#3498db"));
  EXPECT_EQ(colour_of(item("GridTab")), QColor("#333333"));
  EXPECT_TRUE(item("CameraScanScreen")->isVisible());
  EXPECT_FALSE(item("GridScanScreen")->isVisible());
}

// One status and the look the button must take for it. Width and label change with the status, the
// height does not.
struct StartButtonCase {
  const char *status;
  const char *background;
  double width;
  const char *label;
  const char *icon; // nullptr: no icon
  bool clickable;
};

TEST_F(MainWindowTest, StartButtonFollowsTheStatusTable) {
  // The status is matched exactly. Another case or a trailing space is an unknown status, and an
  // unknown status looks and works like not-started.
  const StartButtonCase cases[] = {
      {"not-started", "#3498db", 100, "Start Scan", "▶", true},
      {"scanning", "#f39c12", 90, "Scanning...", nullptr, false},
      {"complete", "#27ae60", 80, "Restart", "🔄", true},
      {"Complete", "#3498db", 100, "Start Scan", "▶", true},
      {"SCANNING", "#3498db", 100, "Start Scan", "▶", true},
      {"", "#3498db", 100, "Start Scan", "▶", true},
      {"scanning ", "#3498db", 100, "Start Scan", "▶", true},
  };
  int clicks = 0;
  window().on_start_camera_scan([&clicks] { ++clicks; });
  for (const StartButtonCase &c : cases) {
    SCOPED_TRACE(std::string("status \"") + c.status + "\"");
    window().set_camera_status(c.status);
    settle();
    QQuickItem *button = item("CameraScanButton");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(colour_of(button), QColor(c.background));
    EXPECT_EQ(button->width(), c.width);
    EXPECT_EQ(button->height(), 48);
    EXPECT_EQ(item("CameraScanLabel")->property("text").toString(), QString::fromUtf8(c.label));
    QQuickItem *icon = loaded("ScanButtonIcon");
    if (c.icon == nullptr) {
      EXPECT_EQ(icon, nullptr);
    } else {
      ASSERT_NE(icon, nullptr);
      EXPECT_EQ(icon->property("text").toString(), QString::fromUtf8(c.icon));
    }
    QQuickItem *touch = loaded("ScanButtonTouch");
    // The touch area is loaded only while a click may start a scan, so during scanning there is
    // nothing to receive the click.
    EXPECT_EQ(touch != nullptr, c.clickable);
    if (touch != nullptr) {
      // The touch area covers the button exactly, so a click near the border counts too.
      EXPECT_EQ(in_scene(touch), in_scene(button));
    }
    // Clicks add up over the cases, so only the difference is checked. The scanning case is
    // clicked as well and must add nothing.
    const int before = clicks;
    click(button);
    EXPECT_EQ(clicks - before, c.clickable ? 1 : 0);
    // A click changes nothing on the screen by itself: the button keeps its status's look.
    settle();
    EXPECT_EQ(item("CameraScanLabel")->property("text").toString(), QString::fromUtf8(c.label));
    EXPECT_EQ(colour_of(item("CameraScanButton")), QColor(c.background));
  }
}

TEST_F(MainWindowTest, TabsSwitchScreensAndReportEveryClick) {
  std::vector<int> reported;
  // The handler looks at the screens while it runs, which pins the order: switch first, then
  // report.
  window().on_tab_changed([&](int index) {
    // The screens have already switched when the program hears of the click.
    EXPECT_EQ(item("GridScanScreen")->isVisible(), index == 1);
    reported.push_back(index);
  });
  QQuickItem *camera_tab = item("CameraTab");
  QQuickItem *grid_tab = item("GridTab");
  // Two tabs of 150 with a gap of 20 take 320, so in a window of 1100 the first starts at (1100 -
  // 320) / 2 = 390 and the second at 390 + 170 = 560.
  EXPECT_EQ(in_scene(camera_tab), QRectF(390, 10, 150, 30));
  EXPECT_EQ(in_scene(grid_tab), QRectF(560, 10, 150, 30));

  // Hidden, the Grid Scan screen takes no clicks: its scan button area goes to nobody.
  int sheet_scans = 0;
  window().on_start_sheet_scan([&] { ++sheet_scans; });
  // A hidden screen still has its geometry, so the point can be taken now and used again once the
  // screen is visible.
  const QPoint grid_button = centre(item_in("GridScanScreen", "SheetScanButton"));
  click_at(grid_button);
  EXPECT_EQ(sheet_scans, 0);

  click(grid_tab);
  EXPECT_EQ(colour_of(grid_tab), QColor("#3498db"));
  EXPECT_EQ(colour_of(camera_tab), QColor("#333333"));
  EXPECT_FALSE(item("CameraScanScreen")->isVisible());
  EXPECT_TRUE(item("GridScanScreen")->isVisible());
  // A click on the tab that is already active changes nothing on the screen but is still reported,
  // hence the repeated numbers in the expected list.
  click(grid_tab);
  EXPECT_EQ(colour_of(grid_tab), QColor("#3498db"));
  // The same point as before now reaches the button, which shows that the earlier click missed
  // because the screen was hidden and not because the point was wrong.
  click_at(grid_button);
  EXPECT_EQ(sheet_scans, 1);
  click(camera_tab);
  click(camera_tab);
  EXPECT_EQ(reported, (std::vector<int>{1, 1, 0, 0}));
  EXPECT_EQ(colour_of(camera_tab), QColor("#3498db"));
  EXPECT_TRUE(item("CameraScanScreen")->isVisible());

  // A wider window keeps the tabs 150 x 30 and centred.
  quick()->resize(1300, 600);
  settle();
  // With 1300 the first tab starts at (1300 - 320) / 2 = 490.
  EXPECT_EQ(in_scene(camera_tab), QRectF(490, 10, 150, 30));
  EXPECT_EQ(in_scene(grid_tab), QRectF(660, 10, 150, 30));
}

TEST_F(MainWindowTest, ATabClickStillSwitchesWithoutHandlers) {
  // Switching is done by the window itself; the handler is only told about it and may be missing.
  click(item("GridTab"));
  EXPECT_TRUE(item("GridScanScreen")->isVisible());
  // Buttons of both screens without handlers: nothing happens, nothing breaks.
  click(item("CameraTab"));
  click(item("TakePhotoButton"));
  click(item("CameraScanButton"));
  settle();
  EXPECT_TRUE(item("CameraScanScreen")->isVisible());
  EXPECT_EQ(item("CameraScanLabel")->property("text").toString(), "Start Scan");
}

TEST_F(MainWindowTest, CameraChoiceIsSharedByBothScreens) {
  window().set_camera_names({"NETUM Scanner", "Integrated Camera", "USB Video"});
  settle();
  QQuickItem *camera_combo = item_in("CameraScanScreen", "CameraSelector");
  QQuickItem *grid_combo = item_in("GridScanScreen", "CameraChoice");
  EXPECT_EQ(camera_combo->property("count").toInt(), 3);
  EXPECT_EQ(grid_combo->property("count").toInt(), 3);

  // The second number shows that the property already holds the new choice when the handler runs,
  // so a handler may read either.
  std::vector<std::pair<int, int>> calls; // (argument, selected_camera at that moment)
  window().on_camera_selected(
      [&](int position) { calls.emplace_back(position, window().selected_camera()); });

  // Set by the program: both move, nothing is reported.
  window().set_selected_camera(1);
  settle();
  EXPECT_EQ(camera_combo->property("currentIndex").toInt(), 1);
  EXPECT_EQ(grid_combo->property("currentIndex").toInt(), 1);
  EXPECT_TRUE(calls.empty());

  // Picked by the user in the Camera Scan combo box: open the list, click the third entry.
  click(camera_combo);
  auto *popup = camera_combo->property("popup").value<QObject *>();
  ASSERT_NE(popup, nullptr);
  // The list counts as open only after its opening has finished, and before that its entries may
  // not be in their final place for the click.
  wait_until([&] { return popup->property("opened").toBool(); });
  auto *list = popup->property("contentItem").value<QQuickItem *>();
  ASSERT_NE(list, nullptr);
  QQuickItem *third = nullptr;
  // The list is reached through its meta-object, by method name. It returns null for an entry that
  // has not been built, so the result is checked before the click.
  QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, third), Q_ARG(int, 2));
  ASSERT_NE(third, nullptr);
  click(third);
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{2, 2}}));
  EXPECT_EQ(window().selected_camera(), 2);
  EXPECT_EQ(grid_combo->property("currentIndex").toInt(), 2);
  EXPECT_EQ(grid_combo->property("displayText").toString(), QStringLiteral("USB Video"));

  // Picked in the Grid Scan combo box (with the keyboard): the Camera Scan one follows.
  click(item("GridTab"));
  // Keys go to the item with active focus. Up then moves the choice from 2 to 1.
  grid_combo->forceActiveFocus();
  QTest::keyClick(quick(), Qt::Key_Up);
  settle();
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{2, 2}, {1, 1}}));
  EXPECT_EQ(camera_combo->property("currentIndex").toInt(), 1);

  // The program can still move both after the user's picks.
  window().set_selected_camera(0);
  settle();
  EXPECT_EQ(camera_combo->property("currentIndex").toInt(), 0);
  EXPECT_EQ(grid_combo->property("currentIndex").toInt(), 0);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(MainWindowTest, TakePhotoIsNotGuardedByTheScanState) {
  int photos = 0;
  window().on_take_photo([&] { ++photos; });
  // While scanning, the start button takes no clicks, but the photo button must still report its
  // click.
  window().set_camera_status("scanning");
  settle();
  click(item("TakePhotoButton"));
  EXPECT_EQ(photos, 1);
  EXPECT_EQ(in_scene(item("TakePhotoButton")).size(), QSizeF(120, 36));
  EXPECT_EQ(colour_of(item("TakePhotoButton")), QColor("#3498db"));
}

TEST_F(MainWindowTest, CodeListBuildsRowsLazilyAndCopiesCodes) {
  std::vector<DetectedCodeRow> rows = numbered_rows(30);
  // The two special rows cover the fallback name and a name that has to be cut; the others stay
  // plain.
  rows[0] = {"8470001234568", "", 2};
  rows[1].name = "A product name far too long to fit into the narrow column of the codes panel";
  window().set_camera_codes(rows);
  // Deliberately not the number of rows, 30, so a title that counted the rows itself would be
  // caught.
  window().set_camera_code_count(12);
  settle();
  EXPECT_EQ(window().camera_codes(), rows);
  EXPECT_EQ(loaded("NoCodesPlaceholder"), nullptr);
  // Count and rows are shown independently of each other.
  EXPECT_EQ(item("CodesTitle")->property("text").toString(), QStringLiteral("Detected Codes (12)"));

  QQuickItem *list = item("CodeList");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->property("count").toInt(), 30);
  // 30 rows of 56 without spacing: 30 * 56 = 1680. The list knows its full height although only
  // some rows exist as items.
  EXPECT_EQ(list->property("contentHeight").toReal(), 1680);
  // The list starts right under the divider once the placeholder is gone.
  EXPECT_EQ(in_scene(list).top(), in_scene(item("CodesDivider")).bottom() + 10);
  // Rows are recognised by their height of 56 and by having no object name, as the content item
  // may hold other children too. Fewer than 30 means rows are built only when they come near the
  // visible part.
  int built = 0;
  for (QQuickItem *child : list->property("contentItem").value<QQuickItem *>()->childItems()) {
    built += child->objectName().isEmpty() && child->height() == 56 ? 1 : 0;
  }
  EXPECT_GT(built, 0);
  EXPECT_LT(built, 30);

  QQuickItem *first = nullptr;
  // Row items are fetched by index, since the order of the content item's children need not be the
  // order of the rows.
  QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, first), Q_ARG(int, 0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->height(), 56);
  EXPECT_EQ(first->width(), list->width());
  EXPECT_EQ(colour_of(first), QColor("#1a1a2e"));
  QQuickItem *name = find(first, "CodeRowName");
  EXPECT_EQ(name->property("text").toString(), QStringLiteral("Unknown"));
  EXPECT_EQ(colour_of(name), QColor("#888888"));
  QQuickItem *code = find(first, "CodeRowCode");
  EXPECT_EQ(code->property("text").toString(), QStringLiteral("8470001234568"));
  EXPECT_EQ(colour_of(code), QColor("#888888"));
  EXPECT_EQ(code->property("font").value<QFont>().pixelSize(), 12);
  QQuickItem *badge = find(first, "CodeCountBadge");
  EXPECT_EQ(colour_of(badge), QColor("#4ecdc4"));
  EXPECT_EQ(QSizeF(badge->width(), badge->height()), QSizeF(32, 24));
  EXPECT_EQ(find(first, "CodeCountText")->property("text").toString(), QStringLiteral("2"));

  QQuickItem *second = nullptr;
  QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, second), Q_ARG(int, 1));
  ASSERT_NE(second, nullptr);
  QQuickItem *long_name = find(second, "CodeRowName");
  EXPECT_EQ(colour_of(long_name), QColor("#4ecdc4"));
  // The text is drawn shortened, but the row's data, checked above through camera_codes(), keeps
  // the full name.
  EXPECT_TRUE(long_name->property("truncated").toBool());
  EXPECT_EQ(second->y(), 56);

  // The copy button: transparent, #222222 under the pointer, #333333 while pressed.
  std::vector<std::string> copied;
  window().on_copy_text([&](const std::string &text) { copied.push_back(text); });
  QQuickItem *copy = find(first, "CodeCopyButton");
  EXPECT_EQ(colour_of(copy).alpha(), 0);
  // Hovering needs a move without a button. Press and release are sent separately so that the
  // colour in between can be checked, and the code is reported once after the release.
  QTest::mouseMove(quick(), centre(copy));
  settle();
  EXPECT_EQ(colour_of(copy), QColor("#222222"));
  QTest::mousePress(quick(), Qt::LeftButton, Qt::NoModifier, centre(copy));
  settle();
  EXPECT_EQ(colour_of(copy), QColor("#333333"));
  QTest::mouseRelease(quick(), Qt::LeftButton, Qt::NoModifier, centre(copy));
  settle();
  EXPECT_EQ(copied, std::vector<std::string>{"8470001234568"});
  // The pointer has to leave the button, as it would otherwise keep the hover colour.
  QTest::mouseMove(quick(), centre(item("CodesTitle")));
  settle();
  EXPECT_EQ(colour_of(copy).alpha(), 0);

  // Scrolled to the end, the 30th row lies at 1624 and shows its data.
  list->setProperty("contentY", 1680 - list->height());
  settle();
  QQuickItem *last = nullptr;
  QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, last), Q_ARG(int, 29));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->y(), 1624);
  EXPECT_EQ(find(last, "CodeRowCode")->property("text").toString(),
            QString::fromStdString(rows[29].code));
  click(find(last, "CodeCopyButton"));
  EXPECT_EQ(copied.back(), rows[29].code);

  // Hidden behind the Grid Scan tab and shown again, the list is as it was.
  const double scrolled = list->property("contentY").toReal();
  click(item("GridTab"));
  click(item("CameraTab"));
  EXPECT_EQ(list->property("contentY").toReal(), scrolled);
  EXPECT_EQ(list->property("count").toInt(), 30);

  // An empty list removes every row and brings the placeholder back.
  window().set_camera_codes({});
  settle();
  EXPECT_EQ(list->property("count").toInt(), 0);
  EXPECT_EQ(list->property("contentHeight").toReal(), 0);
  EXPECT_NE(loaded("NoCodesPlaceholder"), nullptr);
}

TEST_F(MainWindowTest, ReplacedRowsShowTheirNewData) {
  window().set_camera_codes(numbered_rows(3));
  settle();
  // The new list is shorter than the old one, so rows must be removed and the remaining one must
  // show the new values, not those of the item that stood there before.
  window().set_camera_codes({{"111", "", 7}});
  settle();
  QQuickItem *list = item("CodeList");
  EXPECT_EQ(list->property("count").toInt(), 1);
  QQuickItem *row = nullptr;
  QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, row), Q_ARG(int, 0));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(find(row, "CodeRowName")->property("text").toString(), QStringLiteral("Unknown"));
  EXPECT_EQ(find(row, "CodeCountText")->property("text").toString(), QStringLiteral("7"));
}

TEST_F(MainWindowTest, FrameIsShownAspectFitOnBothScreens) {
  // A 4:3 picture in one plain colour, so a single pixel tells whether picture or background was
  // drawn.
  QImage red(1024, 768, QImage::Format_RGB888);
  red.fill(Qt::red);
  window().set_camera_frame(red);
  settle();
  EXPECT_EQ(loaded_in("CameraScanScreen", "NoCameraPlaceholder"), nullptr);

  QQuickItem *panel = item("PreviewPanel");
  QQuickItem *picture = item("PreviewPicture");
  // The item fills the whole panel; the fitting happens inside it when it draws. The expected
  // rectangle is therefore worked out with the same function and moved to the panel's place.
  EXPECT_EQ(in_scene(picture), in_scene(panel));
  const QRectF panel_rect = in_scene(panel);
  const QRectF drawn = CameraFrame::fitted_rect(QSizeF(1024, 768), panel_rect.size())
                           .translated(panel_rect.topLeft());
  // The window is really rendered here. Pixels of the grabbed picture are addressed with scene
  // coordinates, which match at a device pixel ratio of 1.
  const QImage shot = quick()->grabWindow();
  EXPECT_EQ(shot.pixelColor(drawn.center().toPoint()), QColor(Qt::red));
  // The panel is wider than 4:3 here: bands of the panel colour left and right.
  ASSERT_GT(drawn.left() - panel_rect.left(), 4);
  EXPECT_EQ(shot.pixelColor(QPoint(static_cast<int>(panel_rect.left() + 3),
                                   static_cast<int>(panel_rect.center().y()))),
            QColor("#0f0f1a"));

  // The Grid Scan screen shows the same picture; an empty picture brings both placeholders back.
  click(item("GridTab"));
  EXPECT_EQ(loaded_in("GridScanScreen", "NoCameraPlaceholder"), nullptr);
  // A null picture means no feed. The visible screen is checked first, then the other one after
  // switching back.
  window().set_camera_frame(QImage());
  settle();
  EXPECT_NE(loaded_in("GridScanScreen", "NoCameraPlaceholder"), nullptr);
  click(item("CameraTab"));
  QQuickItem *placeholder = loaded_in("CameraScanScreen", "NoCameraPlaceholder");
  ASSERT_NE(placeholder, nullptr);
  EXPECT_NEAR(in_scene(placeholder).center().x(), panel_rect.center().x(), 1);
  EXPECT_NEAR(in_scene(placeholder).center().y(), panel_rect.center().y(), 1);
}

TEST(CameraFrameTest, FittedRectKeepsTheAspectRatioAndCentres) {
  // The smaller of the two scales wins: 600 / 1024 = 0.586 and 300 / 768 = 0.391, so the picture
  // becomes 400 x 300 and is centred with (600 - 400) / 2 = 100 on each side. In the next case the
  // width limits, and the space goes above and below.
  EXPECT_EQ(CameraFrame::fitted_rect({1024, 768}, {600, 300}), QRectF(100, 0, 400, 300));
  EXPECT_EQ(CameraFrame::fitted_rect({1024, 768}, {400, 600}), QRectF(0, 150, 400, 300));
  EXPECT_EQ(CameraFrame::fitted_rect({100, 100}, {100, 100}), QRectF(0, 0, 100, 100));
  // A side of zero gives no scale to work with, so the result is an empty rectangle.
  EXPECT_TRUE(CameraFrame::fitted_rect({0, 0}, {600, 300}).isEmpty());
  EXPECT_TRUE(CameraFrame::fitted_rect({1024, 768}, {0, 300}).isEmpty());
}

TEST(ImageFromRgbTest, CopiesPixelsAndRejectsAMismatchedBuffer) {
  // 3 x 2 pixels of three bytes, packed without padding: 9 bytes per row. QImage aligns its own
  // rows to four bytes, 12 here, so a copy that ignored the difference would shift the second row;
  // pixel (1, 1) would show it.
  const std::vector<std::uint8_t> pixels = {255, 0,  0,  0,  255, 0,  0,  0,  255,
                                            10,  20, 30, 40, 50,  60, 70, 80, 90};
  const QImage image = MainWindow::image_from_rgb(3, 2, pixels);
  ASSERT_EQ(image.size(), QSize(3, 2));
  EXPECT_EQ(image.pixelColor(0, 0), QColor(255, 0, 0));
  EXPECT_EQ(image.pixelColor(2, 0), QColor(0, 0, 255));
  EXPECT_EQ(image.pixelColor(1, 1), QColor(40, 50, 60));
  // 3 x 3 pixels need 27 bytes and only 18 are given; the answer is a null image, not a read past
  // the end.
  EXPECT_TRUE(MainWindow::image_from_rgb(3, 3, pixels).isNull());
  EXPECT_TRUE(MainWindow::image_from_rgb(0, 0, {}).isNull());
}

TEST_F(MainWindowTest, CodesPanelIsNeverNarrowerThan280) {
  // At the window's minimum width the picture column and the codes panel (280 at least) sit
  // side by side inside the window, and the tab bar fits.
  quick()->resize(quick()->minimumWidth(), 600);
  settle();
  const QRectF preview = in_scene(item("PreviewColumn"));
  const QRectF panel = in_scene(item("CodesPanel"));
  // At the minimum width the columns must not overlap, so the right edge of one is compared with
  // the left edge of the other.
  EXPECT_GE(panel.width(), 280);
  EXPECT_GE(preview.left(), 0);
  EXPECT_LE(preview.right(), panel.left());
  EXPECT_LE(panel.right(), quick()->width());
  EXPECT_LE(in_scene(item("GridTab")).right(), quick()->width());
  // Narrower than that (a platform that ignores the minimum): the panel keeps its 280.
  quick()->resize(500, 600);
  settle();
  EXPECT_EQ(item("CodesPanel")->width(), 280);
  quick()->resize(1100, 600);
  settle();
  EXPECT_GT(item("CodesPanel")->width(), 280);
  // The picture column grows twice as fast as the codes panel.
  const double left = item("PreviewColumn")->width();
  const double right = item("CodesPanel")->width();
  quick()->resize(1400, 600);
  settle();
  EXPECT_NEAR(item("PreviewColumn")->width() - left, 200, 0.5);
  EXPECT_NEAR(item("CodesPanel")->width() - right, 100, 0.5);
}

TEST_F(MainWindowTest, MinimumSizeCountsTheHiddenScreen) {
  // Layout.minimumHeight is an attached property, so a plain property() call would not find it.
  // QQmlProperty resolves the name with the item's own QML context.
  const auto minimum = [&](const char *screen, const char *which) {
    QQuickItem *root = item(screen);
    return QQmlProperty(root, QString("Layout.") + which, qmlContext(root)).read().toReal();
  };
  // At its minimum size the window shows each screen whole: the Camera Scan start button and
  // the Grid Scan scan button, counter and sheet identifier lie inside it.
  const auto expect_sizes = [&] {
    settle();
    quick()->resize(quick()->minimumWidth(), quick()->minimumHeight());
    settle();
    const QRectF window_rect(0, 0, quick()->width(), quick()->height());
    click(item("CameraTab"));
    EXPECT_TRUE(window_rect.contains(in_scene(item("CameraScanButton"))));
    click(item("GridTab"));
    // Some of these items are absent or have no height in some states, and only those that are
    // shown have to fit.
    for (const char *name : {"SheetScanButton", "ResultCounter", "SheetHeader"})
      if (QQuickItem *shown = item_in("GridScanScreen", name);
          shown && shown->isVisible() && shown->height() > 0)
        EXPECT_TRUE(window_rect.contains(in_scene(shown))) << name;
    click(item("CameraTab"));
  };
  // The Camera Scan screen's codes column: padding, header, divider, placeholder, list.
  EXPECT_GE(minimum("CameraScanScreen", "minimumHeight"), 20 + 15 + 64 + 10 + 1 + 10 + 50 + 15);
  expect_sizes();
  // The Grid Scan screen grows while hidden: the window's minimum follows it.
  window().set_grid_status("complete");
  window().set_grid_sheet_id("QZ123456");
  expect_sizes();
  EXPECT_GT(minimum("GridScanScreen", "minimumHeight"),
            minimum("CameraScanScreen", "minimumHeight"));
  // A finished sheet with its counter and identifier is not cut off: the window grows.
  EXPECT_GE(quick()->height(), quick()->minimumHeight());
  EXPECT_GE(quick()->width(), quick()->minimumWidth());
}

TEST_F(MainWindowTest, NewCameraListKeepsTheChosenCamera) {
  window().set_camera_names({"A", "B", "C"});
  window().set_selected_camera(2);
  settle();
  // Giving a combo box a new list can reset its current entry, so the chosen index has to be
  // applied again after the names change.
  window().set_camera_names({"A", "B", "C", "D"});
  settle();
  EXPECT_EQ(item_in("CameraScanScreen", "CameraSelector")->property("currentIndex").toInt(), 2);
  EXPECT_EQ(item_in("GridScanScreen", "CameraChoice")->property("currentIndex").toInt(), 2);
}

// Follows each request from a click or a screen signal to the handler, and checks the order and
// the texts that arrive.
TEST_F(MainWindowTest, GridCallbacksAreForwarded) {
  std::vector<std::string> events;
  window().on_start_sheet_scan([&] { events.push_back("scan"); });
  window().on_export_pdf([&] { events.push_back("pdf"); });
  window().on_copy_all([&] { events.push_back("all"); });
  window().on_copy_text([&](const std::string &text) { events.push_back("text:" + text); });
  window().set_grid_results({{"1", "8470001234568", "IBUPROFENO 600 mg", "detected"}});
  window().set_grid_drug_count(1);
  window().set_grid_sheet_id("QZ000123");
  // Status and results are set before the clicks because the export and copy buttons sit in
  // loaders and must exist by then.
  window().set_grid_status("complete");
  click(item("GridTab"));
  EXPECT_EQ(window().grid_results(),
            (std::vector<SheetCellRow>{{"1", "8470001234568", "IBUPROFENO 600 mg", "detected"}}));

  click(item_in("GridScanScreen", "SheetScanButton"));
  click(loaded_in("GridScanScreen", "ExportPdfButton"));
  click(loaded_in("GridScanScreen", "CopyAllButton"));
  // The whole chain from a screen signal to the window's callback, for the texts.
  QMetaObject::invokeMethod(item("GridScanScreen"), "copy_text", Q_ARG(QString, "a\nb"));
  QMetaObject::invokeMethod(item("CameraScanScreen"), "copy_text", Q_ARG(QString, "8470001"));
  EXPECT_EQ(events, (std::vector<std::string>{"scan", "pdf", "all", "text:a\nb", "text:8470001"}));
}

TEST_F(MainWindowTest, InstallingAHandlerReplacesThePreviousOne) {
  int first = 0;
  int second = 0;
  window().on_take_photo([&] { ++first; });
  window().on_take_photo([&] { ++second; });
  click(item("TakePhotoButton"));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // A handler may replace itself while it runs.
  window().on_take_photo([&] {
    ++first;
    // This replaces the closure that is running, so the window has to keep that closure alive
    // until it returns. The next click finds no handler, and the count stays at 1.
    window().on_take_photo(nullptr);
  });
  click(item("TakePhotoButton"));
  click(item("TakePhotoButton"));
  EXPECT_EQ(first, 1);
}

// Every (role, name) pair of the accessibility tree under the window.
void collect_accessible(QAccessibleInterface *node, std::vector<std::pair<int, QString>> &out) {
  if (node == nullptr || !node->isValid()) {
    return;
  }
  out.emplace_back(node->role(), node->text(QAccessible::Name));
  for (int i = 0; i < node->childCount(); ++i) {
    collect_accessible(node->child(i), out);
  }
}

TEST_F(MainWindowTest, AccessibilityRolesAndNames) {
  // Only the rows are set, not the count, so the title in the list of expected texts still says 0.
  window().set_camera_codes({{"8470001234568", "", 2}});
  settle();
  std::vector<std::pair<int, QString>> nodes;
  collect_accessible(QAccessible::queryAccessibleInterface(quick()), nodes);
  // Captures the list of nodes by reference, so after it is cleared and filled again below, the
  // same helper looks at the new tree.
  const auto has = [&](QAccessible::Role role, const QString &name) {
    for (const auto &[r, n] : nodes) {
      if (r == role && n == name) {
        return true;
      }
    }
    return false;
  };
  const auto has_role = [&](QAccessible::Role role) {
    for (const auto &node : nodes) {
      if (node.first == role) {
        return true;
      }
    }
    return false;
  };
  for (const char *text :
       {"Camera Scan", "Grid Scan", "Camera:", "📷", "Take Photo", "Detected Codes (0)",
        "Start Scan", "▶", "No camera feed", "Unknown", "8470001234568", "2", "📋"}) {
    EXPECT_TRUE(has(QAccessible::StaticText, QString::fromUtf8(text))) << text;
  }
  EXPECT_TRUE(has(QAccessible::ComboBox, QStringLiteral("No cameras found")));
  EXPECT_TRUE(has_role(QAccessible::Graphic));
  EXPECT_TRUE(has_role(QAccessible::List));
  // Absent elements are not in the tree.
  EXPECT_FALSE(has(QAccessible::StaticText, QStringLiteral("No codes detected yet")));

  // The Camera Scan combo box opens its list on the press action.
  QQuickItem *combo = item("CameraSelector");
  QAccessibleInterface *combo_node = QAccessible::queryAccessibleInterface(combo);
  ASSERT_NE(combo_node, nullptr);
  EXPECT_EQ(combo_node->role(), QAccessible::ComboBox);
  ASSERT_NE(combo_node->actionInterface(), nullptr);
  // Opens the list without mouse or keyboard, the way an assistive program would ask for it.
  combo_node->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  auto *popup = combo->property("popup").value<QObject *>();
  wait_until([&] { return popup->property("opened").toBool(); });
  EXPECT_TRUE(popup->property("visible").toBool());

  window().set_camera_status("scanning");
  settle();
  // The tree is a snapshot, so it has to be collected again after the status changes; otherwise
  // the old icon would still be found.
  nodes.clear();
  collect_accessible(QAccessible::queryAccessibleInterface(quick()), nodes);
  EXPECT_FALSE(has(QAccessible::StaticText, QStringLiteral("▶")));
  EXPECT_TRUE(has(QAccessible::StaticText, QStringLiteral("Scanning...")));
}

TEST_F(MainWindowTest, WeakHandleYieldsTheWindowOnlyOnItsThread) {
  const WeakWindow weak = window().weak();
  EXPECT_TRUE(weak.upgrade().has_value());

  // Starts as true and posted as false, the opposite of what is expected, so a worker that stored
  // nothing would fail the test.
  std::atomic<bool> upgraded_elsewhere{true};
  std::atomic<bool> posted{false};
  std::thread worker([&] {
    upgraded_elsewhere = weak.upgrade().has_value();
    posted = weak.post([](MainWindow &w) { w.set_camera_status("complete"); });
  });
  // Joining before the event loop runs also shows that post() does not wait for the closure: if it
  // did, this thread and the worker would wait for each other.
  worker.join();
  EXPECT_FALSE(upgraded_elsewhere);
  EXPECT_TRUE(posted);
  // The closure is only queued so far; it runs on this thread once events are processed.
  wait_until([&] { return window().camera_status() == "complete"; });
  EXPECT_EQ(window().camera_status(), "complete");
  settle();
  EXPECT_EQ(item("CameraScanLabel")->property("text").toString(), QStringLiteral("Restart"));
}

TEST_F(MainWindowTest, ClosurePostedAfterTheWindowIsGoneDoesNothing) {
  const WeakWindow weak = window().weak();
  // Handlers are released with the window, and what they hold with them.
  auto held = std::make_shared<int>(1);
  // Watches the object without keeping it alive. After held.reset() the handler is its only owner,
  // so it expires exactly when the handler is released.
  const std::weak_ptr<int> held_watch = held;
  window().on_copy_all([held] {});
  held.reset();
  window_.reset();
  QCoreApplication::processEvents();
  EXPECT_TRUE(held_watch.expired());
  EXPECT_FALSE(weak.upgrade().has_value());

  auto payload = std::make_shared<int>(2);
  const std::weak_ptr<int> payload_watch = payload;
  std::atomic<bool> ran{false};
  // The payload moves into the worker's closure and from there into the posted one; the outer
  // lambda is mutable so that it can give it away. Once posted, no copy is left behind.
  std::thread worker([&, p = std::move(payload)]() mutable {
    weak.post([p = std::move(p), &ran](MainWindow &) { ran = true; });
  });
  worker.join();
  // The queued closure must be destroyed without being called: the payload goes away while ran
  // stays false.
  wait_until([&] { return payload_watch.expired(); });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(payload_watch.expired());
}

TEST_F(MainWindowTest, RunReturnsOnceTheWindowIsClosed) {
  // SetUp has already shown the window, so it is hidden first to see whether run() shows it.
  quick()->hide();
  bool shown_in_loop = false;
  // Posted before run() starts, so it waits in the queue and runs inside the loop. Closing the
  // window there is what ends the loop; without it run() would not return.
  window().weak().post([&](MainWindow &w) {
    shown_in_loop = w.quick_window()->isVisible();
    w.quick_window()->close();
  });
  const auto result = window().run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(shown_in_loop);
  EXPECT_FALSE(quick()->isVisible());

  // A second run shows the window again.
  window().weak().post([](MainWindow &w) { w.quick_window()->close(); });
  EXPECT_TRUE(window().run());
}

TEST_F(MainWindowTest, RunFromAnotherThreadIsRefused) {
  // Written only by the worker and read after join(), so it needs no lock. The call must come back
  // with an error instead of starting a loop on the wrong thread.
  std::optional<std::string> error;
  std::thread worker([&] {
    auto result = window().run();
    if (!result) {
      error = result.error();
    }
  });
  worker.join();
  EXPECT_TRUE(error.has_value());
}

// The cases below need a process without an application object: gtest runs each in a fresh
// copy of this test program.
TEST(MainWindowWithoutDisplay, CreationFailsWithQtsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With xcb chosen and no display to connect to, creation has to return an error instead of
  // ending the process. It is tried twice because a second attempt must give the same message.
  // Exit code 2 means that a window was made or the messages differ, 3 that the text about the
  // platform plugin is missing. The message goes to stderr, where the pattern is matched.
  EXPECT_EXIT(
      {
        qputenv("QT_QPA_PLATFORM", "xcb");
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
        auto first = MainWindow::create();
        auto second = MainWindow::create();
        if (first || second || first.error() != second.error()) {
          std::exit(2);
        }
        std::fprintf(stderr, "\ncreation failed: %s\n", first.error().c_str());
        std::exit(first.error().find("no Qt platform plugin could be initialized") !=
                          std::string::npos
                      ? 0
                      : 3);
      },
      ::testing::ExitedWithCode(0), "creation failed: could not connect to display");
}

TEST(MainWindowWithoutDisplay, PostingWithoutAnEventLoopDropsTheClosure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without an application there is no loop to run the closure, so posting must return false and
  // destroy the closure at once. The watch shows that the payload inside it is gone; exit code 0
  // needs both.
  EXPECT_EXIT(
      {
        auto payload = std::make_shared<int>(3);
        std::weak_ptr<int> watch = payload;
        const bool queued = velunor::ui::post_to_ui([p = std::move(payload)] {});
        std::exit(!queued && watch.expired() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
