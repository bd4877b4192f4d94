// The Grid Scan screen on its own, offscreen: geometry, the looks that follow
// the scan status, the conditional panels and buttons with their callbacks,
// the result cards and what the screen reports to assistive technology.

#include "support/gui_helpers.h"
#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>
#include <string>
#include <vector>

// Drives the screen through its QML properties and simulated mouse and key input, then compares
// what the visual tree, the signals, the grabbed pixels and the accessibility tree show.
// GridScreen loads the screen into a fresh view for each of its tests; set() writes a property and
// lets the screen settle before item() and loaded() look elements up again. The parameterised
// fixtures run one body over tables of statuses and rows. The last tests use the real window
// instead, feeding it through its setters and collecting its callbacks. The import on this line
// links the static QML plugin in.
Q_IMPORT_QML_PLUGIN(VelunorPlugin)

// Readable QString, QColor and QRectF values in failure messages.
inline void PrintTo(const QString &text, std::ostream *out) {
  *out << '"' << text.toStdString() << '"';
}
// The format includes alpha, so a transparent and an opaque black print differently (#00000000 and
// #ff000000). The overload stands in the global namespace with QColor because GoogleTest finds
// PrintTo by argument-dependent lookup, which would not search the unnamed namespace below.
inline void PrintTo(const QColor &colour, std::ostream *out) {
  *out << colour.name(QColor::HexArgb).toStdString();
}
// Prints position and then size, in the order in which the tests write their expected rectangles,
// so that both sides of a failure can be compared number by number.
inline void PrintTo(const QRectF &rect, std::ostream *out) {
  *out << "(" << rect.x() << ", " << rect.y() << ", " << rect.width() << " x " << rect.height()
       << ")";
}

namespace {

// The process's application object, made once and kept to the end (Qt's own
// globals may be gone before a static object would be destroyed). A QApplication,
// as in every GUI test: QtTest takes the application for one when Widgets is linked.
void application() {
  // The platform has to be chosen before the application object exists, as Qt reads the variable
  // while creating it. A value already set in the environment wins, which allows a run on a real
  // display; an unset and an empty variable are treated alike.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  velunor::testing::ensure_widgets_application();
}

// One result row in the order used by the braces in the tests. The number is text as well, and the
// status is a free string, so that values the screen does not know can be fed to it.
struct Row {
  QString number, code, description, status;
};

// Builds the value for grid_results, keeping the order of the rows. The map keys are the names
// under which the QML side gets the fields, so they have to change together with it; an empty
// input gives an empty list, which brings the empty-results panel back.
QVariantList rows(const std::vector<Row> &list) {
  QVariantList out;
  for (const auto &row : list)
    out.append(QVariantMap{{"number", row.number},
                           {"code", row.code},
                           {"description", row.description},
                           {"status", row.status}});
  return out;
}

// A screen as the window shows it: the full width and the height under the tab bar.
class GridScreen : public ::testing::Test {
protected:
  // The width splits into 10 margin, 500 scan column, 8 gap, 1 divider, 8 gap, 563 result panel
  // and 10 margin, which adds up to 1100. The expected positions in the tests rest on this sum.
  static constexpr int kWidth = 1100;
  // With 10 of margin above and below, both columns are 550 - 20 = 530 high.
  static constexpr int kHeight = 550;

  // A fatal failure in here makes GoogleTest skip the test body, so the tests can use view_ and
  // root_ without checking them again.
  void SetUp() override {
    application();
    view_ = std::make_unique<QQuickView>();
    // Ties the root element's size to the view's, so that the later resize calls reach the layout;
    // otherwise the screen would keep its own size.
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    // The window always hands the screen an image, the empty one at first.
    view_->setInitialProperties({{"camera_frame", QImage()}});
    // Loading creates the root object at once, so the initial properties have to be in place
    // before this call. Given later, they would miss the first evaluation of the bindings.
    view_->setSource(QUrl(QStringLiteral("qrc:/Velunor/GridScanScreen.qml")));
    ASSERT_EQ(view_->status(), QQuickView::Ready) << errors();
    view_->resize(kWidth, kHeight);
    view_->show();
    // The view must be exposed before the tests grab its pixels or send it mouse input, and
    // exposure arrives through the event loop some time after show().
    ASSERT_TRUE(velunor::testing::wait_for_exposed(view_.get()));
    root_ = view_->rootObject();
    ASSERT_NE(root_, nullptr);
  }

  // Joins the QML engine's messages, one to a line, for the failure text of the load check.
  // Without errors it gives an empty string.
  std::string errors() const {
    std::string text;
    for (const auto &error : view_->errors())
      text += error.toString().toStdString() + "\n";
    return text;
  }

  // setProperty returns false for a name that the root does not declare, so a misspelt property
  // fails the test. The ASSERT leaves just this helper, not the calling test, which runs on with
  // the old value.
  void set(const char *property, const QVariant &value) {
    ASSERT_TRUE(root_->setProperty(property, value)) << property;
    settle();
  }
  // An unknown name gives an invalid QVariant, which reads as 0 or as an empty string. An
  // expectation of 0 or "" therefore does not prove that the property exists.
  QVariant get(const char *property) const { return root_->property(property); }

  // Lets bindings, loaders and list passes run; the cards a pass let go are deleted here, not
  // at some later turn of the event loop, so that only the cards in use are found and counted.
  void settle() {
    // The order matters: the first pass runs queued work so that the list has its new model, the
    // forced layout then builds or drops cards, and the second pass handles what this has queued.
    // Cards let go are deleted last, since processEvents by itself leaves deferred deletions
    // waiting.
    QCoreApplication::processEvents();
    if (view_->isExposed())
      velunor::testing::wait_for_exposed(view_.get());
    // The list is looked up on each call, and a missing one is tolerated. A ListView lays itself
    // out lazily before the next frame; forceLayout does the pending work now, so that a test need
    // not wait for a frame.
    QQuickItem *list = item("ResultList");
    if (list)
      QMetaObject::invokeMethod(list, "forceLayout");
    QCoreApplication::processEvents();
    velunor::testing::run_posted_events();
  }

public:
  // The first element of that name in the visual tree (list delegates are
  // visual children of the list's content only).
  static QQuickItem *find(QQuickItem *from, const QString &name) {
    // Accepting a null start lets lookups be chained: searching inside an element that was not
    // found gives nullptr again instead of a crash.
    if (!from)
      return nullptr;
    // The element itself is tested before its children, depth first. With several cards in the
    // list, a name such as CardNumberText therefore yields the match in the first child that has
    // one, which need not be the only match.
    if (from->objectName() == name)
      return from;
    for (QQuickItem *child : from->childItems())
      if (QQuickItem *found = find(child, name))
        return found;
    return nullptr;
  }

protected:
  // Searches from the root on each call and caches nothing. A pointer into loaded content or a
  // card can be left dangling by the next set(), so tests look such elements up again after
  // changing what creates them.
  QQuickItem *item(const QString &name) const { return find(root_, name); }
  // The sub-tree a conditional holder has loaded, or nullptr while it is absent.
  QQuickItem *loaded(const QString &name) const {
    // The holder carries the name and stays in the tree whether or not it has content; its item
    // property is null while nothing is loaded. So item("ResultCounter") gives the holder with its
    // place in the column, and loaded("ResultCounter") the panel inside it.
    QQuickItem *loader = item(name);
    if (!loader)
      return nullptr;
    return loader->property("item").value<QQuickItem *>();
  }
  static QQuickItem *child(QQuickItem *parent, const QString &name) { return find(parent, name); }

  // Geometry relative to the parent element, as the layout gives it.
  static QRectF rect(const QQuickItem *item) {
    return {item->x(), item->y(), item->width(), item->height()};
  }
  QRectF in_screen(const QQuickItem *item) const {
    return QRectF(item->mapToItem(root_, QPointF(0, 0)), QSizeF(item->width(), item->height()));
  }
  // Hovers `target` from outside, then presses it (and keeps it pressed), checking the fill
  // colour in each state.
  void expect_hover_then_press(QQuickItem *target, const char *hovered, const char *pressed) {
    // Reads the colour anew at each call, after the hover and again after the press. The HexRgb
    // form drops alpha, so a transparent resting fill has to be checked separately by its alpha
    // value.
    const auto fill = [target] {
      return target->property("color").value<QColor>().name(QColor::HexRgb);
    };
    // The point (5, 5) lies in the 10 wide margin outside both columns, so the next move really
    // enters the target, even if the pointer rested on it before. The button stays down at the
    // end, and the caller decides whether to release it inside or outside.
    QTest::mouseMove(view_.get(), QPoint(5, 5));
    QTest::mouseMove(view_.get(), centre(target));
    settle();
    EXPECT_EQ(fill(), hovered);
    QTest::mousePress(view_.get(), Qt::LeftButton, Qt::NoModifier, centre(target));
    settle();
    EXPECT_EQ(fill(), pressed);
  }

  // Gives scene coordinates, which are also the view's window coordinates that QTest expects. The
  // scan button, at (0, 456) in a column at (10, 10) and 500 x 44 large, gives (260, 488).
  QPoint centre(const QQuickItem *item) const {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  }

  // Presses and releases at the same point, then settles, so that signals are counted and loaders
  // updated by the time this returns.
  void click(const QQuickItem *item) {
    QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, centre(item));
    settle();
  }

  // Owns the window and the screen in it. It is made anew in SetUp, so no property value or
  // pressed button carries over from one test to the next.
  std::unique_ptr<QQuickView> view_;
  // Borrowed from view_, which deletes it; it is valid just as long as the view and its source
  // stay as they are.
  QQuickItem *root_ = nullptr;
};

TEST_F(GridScreen, DefaultsAreThoseOfAFreshScreen) {
  // Without cameras the list is not empty but holds a placeholder text. That keeps index 0 valid
  // and explains the count of 1 expected from the combo box below.
  EXPECT_EQ(get("camera_names").toStringList(), QStringList{"No cameras found"});
  EXPECT_EQ(get("selected_camera").toInt(), 0);
  EXPECT_EQ(get("grid_status").toString(), "not-started");
  EXPECT_EQ(get("grid_sheet_id").toString(), "");
  EXPECT_EQ(get("grid_drug_count").toInt(), 0);
  EXPECT_EQ(item("ResultTitle")->property("text").toString(), "Medicamentos detectados (0)");
  QQuickItem *combo = item("CameraChoice");
  EXPECT_EQ(combo->property("currentIndex").toInt(), 0);
  EXPECT_EQ(combo->property("displayText").toString(), "No cameras found");
  EXPECT_EQ(combo->property("count").toInt(), 1);
}

// Gives #rrggbb without alpha, which suits opaque fills. The default argument covers the usual
// property, and another one can be named for elements that call their colour something else.
QString colour(const QQuickItem *item, const char *property = "color") {
  return item->property(property).value<QColor>().name(QColor::HexRgb);
}
// A missing element gives an empty string instead of a crash, so callers may pass the result of a
// lookup directly. To tell an absent element from an empty text, check the pointer first.
QString text(const QQuickItem *item) {
  return item ? item->property("text").toString() : QString();
}
QFont font(const QQuickItem *item) { return item->property("font").value<QFont>(); }

TEST_F(GridScreen, ColumnsAndFixedElementsSitWhereTheLayoutPutsThem) {
  EXPECT_EQ(rect(item("ScanColumn")), QRectF(10, 10, 500, 530));
  EXPECT_EQ(rect(item("ColumnDivider")), QRectF(518, 10, 1, 530));
  EXPECT_EQ(colour(item("ColumnDivider")), "#2a2a40");
  EXPECT_EQ(rect(item("ResultPanel")), QRectF(527, 10, 563, 530));
  // The left column stacks with gaps of 8: the camera row ends at 40, the picture runs from 48 to
  // 448, and the scan button from 456 to 500. The filler begins at 508 and takes the rest of the
  // 530, which is 22.
  EXPECT_EQ(rect(item("CameraRow")), QRectF(0, 0, 500, 40));
  EXPECT_EQ(rect(item("CameraChoice")), QRectF(8, 8, 484, 24));
  EXPECT_EQ(rect(item("PicturePanel")), QRectF(0, 48, 500, 400));
  EXPECT_EQ(rect(item("PictureClip")), QRectF(0, 0, 500, 400));
  EXPECT_EQ(rect(item("SheetPicture")), QRectF(0, 0, 500, 400));
  EXPECT_EQ(rect(item("SheetScanButton")), QRectF(0, 456, 500, 44));
  // The touch area is measured inside its holder, so it starts at (0, 0) although the button
  // itself sits at 456.
  EXPECT_EQ(rect(loaded("ScanButtonTouch")), QRectF(0, 0, 500, 44));
  // Neither counter nor identifier: the filler starts 8 below the scan button.
  EXPECT_EQ(rect(item("ColumnFiller")), QRectF(0, 508, 500, 22));

  // Padding of 16 on both sides leaves 563 - 32 = 531. The header ends at 16 + 44 = 60, the
  // divider follows 10 below at 70, and the content starts at 70 + 1 + 10 = 81.
  EXPECT_EQ(rect(item("ResultHeader")), QRectF(16, 16, 531, 44));
  EXPECT_EQ(rect(item("ResultTitle")), QRectF(0, 0, 531, 44));
  EXPECT_EQ(rect(item("HeaderDivider")), QRectF(16, 70, 531, 1));
  QQuickItem *empty = item("EmptyResultsPanel");
  ASSERT_NE(loaded("EmptyResultsPanel"), nullptr);
  EXPECT_EQ(empty->x(), 16);
  EXPECT_EQ(empty->y(), 81);
  EXPECT_EQ(empty->width(), 531);
  QQuickItem *list = item("ResultList");
  // The list starts 10 below the empty-results panel and ends 16 above the panel's lower edge, at
  // 514. If the empty panel were 50 high, the list would start at 141 and be 373 high. The real
  // height depends on the font, so it is read and not written down.
  EXPECT_EQ(rect(list),
            QRectF(16, 81 + empty->height() + 10, 531, 530 - 16 - (91 + empty->height())));

  // The icon and the label stay centred as a group, 10 apart, whatever the label.
  for (const char *status : {"not-started", "scanning", "complete"}) {
    set("grid_status", status);
    QQuickItem *icon = item("SheetScanIcon");
    QQuickItem *label = item("SheetScanLabel");
    EXPECT_EQ(icon->y(), 0);
    EXPECT_EQ(icon->height(), 44);
    EXPECT_EQ(label->height(), 44);
    EXPECT_DOUBLE_EQ(label->x(), icon->x() + icon->width() + 10);
    // Equal space left of the icon and right of the label means that the pair is centred in the
    // 500 wide button. The text widths depend on the font, so one pixel of difference is accepted,
    // while the gap of 10 has to be exact.
    EXPECT_NEAR(icon->x(), 500 - (label->x() + label->width()), 1.0) << status;
  }
}

TEST_F(GridScreen, WideningTheScreenWidensOnlyTheResultPanel) {
  // The window gains 200 in width and 150 in height. The result panel takes all of the width (563
  // + 200 = 763, and 531 + 200 = 731 inside), while the columns grow to 700 - 20 = 680 and the
  // scan button keeps its place.
  view_->resize(1300, 700);
  settle();
  EXPECT_EQ(rect(item("ScanColumn")), QRectF(10, 10, 500, 680));
  EXPECT_EQ(rect(item("ColumnDivider")), QRectF(518, 10, 1, 680));
  EXPECT_EQ(rect(item("ResultPanel")), QRectF(527, 10, 763, 680));
  EXPECT_EQ(item("ResultHeader")->width(), 731);
  EXPECT_EQ(item("ResultList")->width(), 731);
  EXPECT_EQ(rect(item("SheetScanButton")), QRectF(0, 456, 500, 44));
}

TEST_F(GridScreen, CounterAndIdentifierStackUnderTheScanButton) {
  set("grid_status", "complete");
  set("grid_sheet_id", "QZ0000123");
  // These are the holders, which stay in the tree when their content goes, so both pointers remain
  // usable after the status and the identifier change below.
  QQuickItem *counter = item("ResultCounter");
  QQuickItem *header = item("SheetHeader");
  ASSERT_NE(loaded("ResultCounter"), nullptr);
  ASSERT_NE(loaded("SheetHeader"), nullptr);
  // The counter takes the place 8 below the button, at 508, and is 36 high. The identifier panel
  // then starts at 508 + 36 + 8 = 552.
  EXPECT_EQ(rect(counter), QRectF(0, 508, 500, 36));
  EXPECT_EQ(header->x(), 0);
  EXPECT_EQ(header->y(), 552);
  EXPECT_EQ(header->width(), 500);
  // The round copy button is 26 high and has 8 of padding above and below, so the panel needs at
  // least 42. The texts may make it taller, depending on the font, which is why just a lower bound
  // is checked.
  EXPECT_GT(header->height(), 26 + 16 - 1);
  EXPECT_EQ(item("ColumnFiller")->y(), 552 + header->height() + 8);
  // The screen asks the window for enough height to show both.
  EXPECT_EQ(root_->implicitHeight(), 10 + 552 + header->height() + 8 + 10);

  set("grid_status", "not-started");
  // Once the counter is gone its gap must go too: the identifier panel moves up by 36 + 8 = 44,
  // from 552 to 508. With the identifier cleared as well, the filler is back at its first place
  // and height.
  EXPECT_EQ(loaded("ResultCounter"), nullptr);
  EXPECT_EQ(header->y(), 508);
  set("grid_sheet_id", "");
  EXPECT_EQ(loaded("SheetHeader"), nullptr);
  EXPECT_EQ(item("ColumnFiller")->y(), 508);
  EXPECT_EQ(item("ColumnFiller")->height(), 22);
}

// Rows (x) or columns (y) of a line through the grabbed screen that hold the given colour.
int run_of(const QImage &shot, QPoint from, QPoint step, int length, QColor colour) {
  // Adds up matching pixels along the line and does not look for an unbroken stretch, so a gap
  // shows as a smaller count. A step of {0, 1} walks down and {1, 0} to the right; every point has
  // to lie inside the image.
  int n = 0;
  for (int i = 0; i < length; ++i) {
    const QPoint p = from + step * i;
    // Comparing the packed rgb values ignores alpha and the way a QColor stores its channels,
    // either of which could make two equal-looking colours unequal.
    if (shot.pixelColor(p).rgb() == colour.rgb())
      ++n;
  }
  return n;
}

TEST_F(GridScreen, PictureIsFittedIntoItsFixedAreaWithThePlaceholderWhileEmpty) {
  QQuickItem *placeholder = loaded("NoCameraPlaceholder");
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(text(placeholder), "No camera feed");
  EXPECT_EQ(colour(placeholder), "#555555");
  // The holder gives the position and the loaded text the size; both are needed to check the
  // centring. Half a pixel of tolerance covers text sizes that do not divide evenly.
  const QQuickItem *holder = item("NoCameraPlaceholder");
  EXPECT_NEAR(holder->x(), (500 - placeholder->width()) / 2, 0.5);
  EXPECT_NEAR(holder->y(), (400 - placeholder->height()) / 2, 0.5);
  EXPECT_EQ(colour(item("PicturePanel")), "#0f0f1a");
  EXPECT_EQ(item("PicturePanel")->property("radius").toReal(), 8);

  const QColor red("#ff0000");
  QImage frame(1024, 768, QImage::Format_RGB888);
  frame.fill(red);
  set("camera_frame", frame);
  EXPECT_EQ(loaded("NoCameraPlaceholder"), nullptr);
  EXPECT_EQ(rect(item("SheetPicture")), QRectF(0, 0, 500, 400));
  EXPECT_EQ(rect(item("PicturePanel")), QRectF(0, 48, 500, 400));
  // The picture area starts at (10, 58) on the screen: 1024 x 768 is drawn
  // 500 x 375 with equal bands of the panel's colour above and below.
  QImage shot = view_->grabWindow();
  // The width limits the scale: 500 / 1024 is smaller than 400 / 768, and 768 x 500 / 1024 = 375.
  // The bands are 12.5 each, so a row at either edge may be a blend, hence the tolerance of 1.
  // Column 260 is the middle of the area, and its rows 5 and 394 lie inside the bands.
  EXPECT_NEAR(run_of(shot, {260, 58}, {0, 1}, 400, red), 375, 1);
  EXPECT_EQ(run_of(shot, {10, 258}, {1, 0}, 500, red), 500);
  EXPECT_EQ(shot.pixelColor(260, 58 + 5), QColor("#0f0f1a"));
  EXPECT_EQ(shot.pixelColor(260, 58 + 394), QColor("#0f0f1a"));

  // A tall picture leaves the bands left and right; one that fills the area
  // is cut to the panel's rounded corners.
  QImage tall(300, 600, QImage::Format_RGB888);
  tall.fill(red);
  set("camera_frame", tall);
  shot = view_->grabWindow();
  // Here the height limits the scale: 300 x 600 becomes 200 x 400, leaving 150 on either side.
  // Column 250 of the area is therefore in the picture and column 140 in the left band.
  EXPECT_NEAR(run_of(shot, {10, 258}, {1, 0}, 500, red), 200, 1);
  EXPECT_EQ(shot.pixelColor(10 + 250, 58 + 200), red);
  EXPECT_EQ(shot.pixelColor(10 + 140, 58 + 200), QColor("#0f0f1a"));
  QImage full(500, 400, QImage::Format_RGB888);
  full.fill(red);
  set("camera_frame", full);
  shot = view_->grabWindow();
  // The first and the last pixel of the area, (10, 58) and (10 + 499, 58 + 399), fall outside the
  // rounded corners. With a radius of 8 the straight edges begin 8 pixels further on, at (18, 58)
  // and (10, 66), and must show the picture. The positions hold for a device pixel ratio of 1,
  // because a grab is measured in device pixels.
  EXPECT_NE(shot.pixelColor(10, 58), red);
  EXPECT_NE(shot.pixelColor(509, 457), red);
  EXPECT_EQ(shot.pixelColor(18, 58), red);
  EXPECT_EQ(shot.pixelColor(10, 66), red);

  set("camera_frame", QImage());
  EXPECT_NE(loaded("NoCameraPlaceholder"), nullptr);
}

// One status and the look expected for it. The flags touch, counter and hint say whether that
// conditional part is loaded at all, not whether it is visible. The texts are UTF-8 and have to
// pass through QString::fromUtf8 before they are compared.
struct StatusCase {
  const char *status;
  const char *button_colour;
  const char *icon;
  const char *label;
  bool touch;
  bool counter;
  const char *message;
  const char *message_colour;
  bool hint;
};

// Without this overload GoogleTest would print the struct as raw bytes. It has to stand in the
// same namespace as StatusCase to be found.
void PrintTo(const StatusCase &c, std::ostream *out) { *out << '"' << c.status << '"'; }

class GridStatus : public GridScreen, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(GridStatus, ButtonCounterAndEmptyPanelFollowTheStatus) {
  const StatusCase &c = GetParam();
  set("grid_status", c.status);
  EXPECT_EQ(colour(item("SheetScanButton")), c.button_colour);
  EXPECT_EQ(item("SheetScanButton")->property("radius").toReal(), 22);
  EXPECT_EQ(text(item("SheetScanIcon")), QString::fromUtf8(c.icon));
  EXPECT_EQ(text(item("SheetScanLabel")), QString::fromUtf8(c.label));
  EXPECT_EQ(colour(item("SheetScanLabel")), "#ffffff");
  EXPECT_EQ(font(item("SheetScanLabel")).pixelSize(), 15);
  EXPECT_EQ(font(item("SheetScanLabel")).weight(), 600);
  EXPECT_EQ(font(item("SheetScanIcon")).pixelSize(), 18);
  EXPECT_EQ(loaded("ScanButtonTouch") != nullptr, c.touch);
  EXPECT_EQ(loaded("ResultCounter") != nullptr, c.counter);

  // No rows are set in this test, so the empty-results panel is there for each status; just its
  // message and the hint depend on the status.
  QQuickItem *panel = loaded("EmptyResultsPanel");
  ASSERT_NE(panel, nullptr);
  QQuickItem *message = child(panel, "EmptyResultsMessage");
  EXPECT_EQ(text(message), QString::fromUtf8(c.message));
  EXPECT_EQ(colour(message), c.message_colour);
  EXPECT_EQ(font(message).pixelSize(), 18);
  // The hint appears for the exact text "not-started" alone. An unknown status falls back to the
  // same button and message but gets no hint, as the last table entries show.
  QQuickItem *hint = loaded("StartHint");
  EXPECT_EQ(hint != nullptr, c.hint);
  if (hint) {
    EXPECT_EQ(text(hint), QString::fromUtf8("Pulsa «Escanear papel» para comenzar"));
    EXPECT_EQ(colour(hint), "#444444");
    EXPECT_EQ(font(hint).pixelSize(), 14);
    // The hint's holder starts 12 below the message and adds its own height to the panel. Without
    // a hint the gap must vanish too, so the panel is exactly as high as the message.
    EXPECT_EQ(item("StartHint")->y(), message->height() + 12);
    EXPECT_EQ(item("EmptyResultsPanel")->height(), message->height() + 12 + hint->height());
  } else {
    EXPECT_EQ(item("EmptyResultsPanel")->height(), message->height());
  }

  // A click anywhere on the button, its label included, starts a scan only
  // while the touch area exists.
  QSignalSpy started(root_, SIGNAL(start_sheet_scan()));
  // The two clicks land on different points, the label's centre and the button's. The screen
  // merely emits the signal and leaves its status alone, so the second click still finds the touch
  // area and both are counted; without a touch area neither is.
  click(item("SheetScanLabel"));
  click(item("SheetScanButton"));
  EXPECT_EQ(started.count(), c.touch ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, GridStatus,
    ::testing::Values(StatusCase{"not-started", "#3498db", "🔲", "Escanear papel", true, false,
                                 "Sin medicamentos detectados", "#555555", true},
                      StatusCase{"scanning", "#f39c12", "🔄", "Escaneando...", false, false,
                                 "🔄 Escaneando...", "#f39c12", false},
                      StatusCase{"complete", "#27ae60", "🔲", "Escanear de nuevo", true, true,
                                 "Sin medicamentos detectados", "#555555", false},
                      // Comparisons are exact: another letter case is just another status.
                      StatusCase{"Scanning", "#3498db", "🔲", "Escanear papel", true, false,
                                 "Sin medicamentos detectados", "#555555", false},
                      StatusCase{"Complete", "#3498db", "🔲", "Escanear papel", true, false,
                                 "Sin medicamentos detectados", "#555555", false},
                      StatusCase{"", "#3498db", "🔲", "Escanear papel", true, false,
                                 "Sin medicamentos detectados", "#555555", false}));

// Changes the count while the counter is loaded, so the same text element must follow through its
// binding. The last step shows that the count, still 27, does not keep the counter alive once the
// status is no longer "complete".
TEST_F(GridScreen, CounterReadsTheDrugCountOnlyWhenComplete) {
  set("grid_status", "complete");
  QQuickItem *counter = loaded("ResultCounter");
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(colour(counter), "#0d1f12");
  // The border is a grouped QML property: it is read as an object first, and the colour is then a
  // property of that object. The same two steps are used for the other borders in these tests.
  EXPECT_EQ(counter->property("border").value<QObject *>()->property("color").value<QColor>(),
            QColor("#27ae60"));
  EXPECT_EQ(counter->property("radius").toReal(), 8);
  QQuickItem *counter_text = child(counter, "ResultCounterText");
  EXPECT_EQ(text(counter_text), QString::fromUtf8("✓ 0 medicamentos"));
  set("grid_drug_count", 1);
  // The wording has no singular form: one medicine also reads "1 medicamentos".
  EXPECT_EQ(text(counter_text), QString::fromUtf8("✓ 1 medicamentos"));
  set("grid_drug_count", 27);
  EXPECT_EQ(text(counter_text), QString::fromUtf8("✓ 27 medicamentos"));
  EXPECT_EQ(text(item("ResultTitle")), "Medicamentos detectados (27)");
  EXPECT_EQ(colour(counter_text), "#27ae60");
  EXPECT_EQ(font(counter_text).pixelSize(), 14);
  EXPECT_EQ(font(counter_text).weight(), 600);
  EXPECT_NEAR(counter_text->x(), (500 - counter_text->width()) / 2, 0.5);
  EXPECT_NEAR(counter_text->y(), (36 - counter_text->height()) / 2, 0.5);
  set("grid_status", "scanning");
  EXPECT_EQ(loaded("ResultCounter"), nullptr);
}

TEST_F(GridScreen, ExportAndCopyAllComeAndGoTogetherWithTheDrugCount) {
  QSignalSpy exported(root_, SIGNAL(export_pdf()));
  QSignalSpy copied(root_, SIGNAL(copy_all()));
  EXPECT_EQ(loaded("ExportPdfButton"), nullptr);
  EXPECT_EQ(loaded("CopyAllButton"), nullptr);

  set("grid_drug_count", 1);
  QQuickItem *export_button = loaded("ExportPdfButton");
  QQuickItem *copy_button = loaded("CopyAllButton");
  ASSERT_NE(export_button, nullptr);
  ASSERT_NE(copy_button, nullptr);
  // The buttons and their gaps take 110 + 96 + 20 = 226, leaving 305 for the title. The export
  // button then runs from 315 to 425, and the copy button from 435 to the right edge at 531.
  EXPECT_EQ(item("ResultTitle")->width(), 531 - (110 + 96 + 2 * 10));
  EXPECT_EQ(rect(item("ExportPdfButton")), QRectF(531 - 226 + 10, 0, 110, 36));
  EXPECT_EQ(rect(item("CopyAllButton")), QRectF(531 - 96, 0, 96, 36));
  EXPECT_EQ(export_button->size(), QSizeF(110, 36));
  EXPECT_EQ(copy_button->size(), QSizeF(96, 36));
  EXPECT_EQ(export_button->property("radius").toReal(), 18);
  EXPECT_EQ(copy_button->property("radius").toReal(), 18);
  EXPECT_EQ(text(child(export_button, "ExportPdfIcon")), QString::fromUtf8("📄"));
  EXPECT_EQ(text(child(export_button, "ExportPdfLabel")), "Exportar PDF");
  EXPECT_EQ(colour(child(export_button, "ExportPdfLabel")), "#ffffff");
  EXPECT_EQ(text(child(copy_button, "CopyAllIcon")), QString::fromUtf8("📋"));
  EXPECT_EQ(text(child(copy_button, "CopyAllLabel")), "Copiar todo");
  EXPECT_EQ(colour(child(copy_button, "CopyAllLabel")), "#4ecdc4");

  // Resting, hovered and pressed looks; the Copiar todo border never changes.
  const QPoint outside(5, 5);
  QTest::mouseMove(view_.get(), outside);
  settle();
  EXPECT_EQ(colour(export_button), "#2d6a9f");
  EXPECT_EQ(colour(copy_button), "#1a1a2e");
  // Leaves the export button pressed. The release below has to come before the copy button is
  // tried, since a mouse button still held would keep its grab on the first one.
  expect_hover_then_press(export_button, "#1e5a9a", "#1a4a7a");
  // Released outside: no export.
  QTest::mouseMove(view_.get(), outside);
  QTest::mouseRelease(view_.get(), Qt::LeftButton, Qt::NoModifier, outside);
  settle();
  EXPECT_EQ(exported.count(), 0);
  expect_hover_then_press(copy_button, "#222222", "#333333");
  EXPECT_EQ(copy_button->property("border").value<QObject *>()->property("color").value<QColor>(),
            QColor("#4ecdc4"));
  // Completes the press begun by the helper, now inside the button, so it counts as a click. The
  // export button gets a whole click afterwards, which must not raise the copy count.
  QTest::mouseRelease(view_.get(), Qt::LeftButton, Qt::NoModifier, centre(copy_button));
  settle();
  EXPECT_EQ(copied.count(), 1);
  click(export_button);
  EXPECT_EQ(exported.count(), 1);
  EXPECT_EQ(copied.count(), 1);

  // Whatever the results and the status: the count alone decides.
  set("grid_status", "scanning");
  EXPECT_NE(loaded("ExportPdfButton"), nullptr);
  set("grid_drug_count", 0);
  EXPECT_EQ(loaded("ExportPdfButton"), nullptr);
  EXPECT_EQ(loaded("CopyAllButton"), nullptr);
  EXPECT_EQ(rect(item("ResultTitle")), QRectF(0, 0, 531, 44));
  set("grid_results", rows({{"1", "8470001234567", "1: A", "detected"}}));
  // One row is present while the count is 0, and the buttons stay away: the screen does not derive
  // the count from the rows, so whoever feeds it has to set both.
  EXPECT_EQ(loaded("ExportPdfButton"), nullptr);
}

TEST_F(GridScreen, IdentifierPanelShowsAndCopiesTheSheetId) {
  QSignalSpy copied(root_, SIGNAL(copy_text(QString)));
  EXPECT_EQ(loaded("SheetHeader"), nullptr);
  set("grid_sheet_id", " ");
  EXPECT_NE(loaded("SheetHeader"), nullptr) << "blanks are not empty";

  set("grid_sheet_id", "QZ0123456789");
  QQuickItem *panel = loaded("SheetHeader");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(colour(panel), "#111827");
  EXPECT_EQ(panel->property("radius").toReal(), 8);
  EXPECT_EQ(panel->property("border").value<QObject *>()->property("color").value<QColor>(),
            QColor("#2d6a9f"));
  // The parts are looked up inside the loaded panel and not from the root, so a part of the same
  // name elsewhere on the screen could not be taken for them.
  QQuickItem *icon = child(panel, "SheetIdIcon");
  QQuickItem *label = child(panel, "SheetIdLabel");
  QQuickItem *field = child(panel, "SheetIdField");
  QQuickItem *button = child(panel, "SheetIdCopyButton");
  EXPECT_EQ(text(icon), QString::fromUtf8("📋"));
  EXPECT_EQ(text(label), "Hoja ID");
  EXPECT_EQ(colour(label), "#5b9bd5");
  EXPECT_EQ(font(label).pixelSize(), 10);
  EXPECT_EQ(font(label).weight(), 600);
  EXPECT_EQ(text(field), "QZ0123456789");
  EXPECT_EQ(colour(field), "#e2e8f0");
  EXPECT_EQ(font(field).pixelSize(), 12);
  EXPECT_TRUE(field->property("readOnly").toBool());

  // The panel holds its icon, label, field and button with 8 of padding all round, the field
  // below the label; the round button sits at the right end, 8 from the top.
  const QRectF inner(8, 8, panel->width() - 16, panel->height() - 16);
  // Each part is mapped into the panel's coordinates first, because the parts may sit in nested
  // layouts where their own x and y are relative to another parent.
  for (QQuickItem *part : {icon, label, field, button})
    EXPECT_TRUE(
        inner.contains(part->mapRectToItem(panel, QRectF(0, 0, part->width(), part->height()))))
        << part->objectName().toStdString();
  EXPECT_GE(field->mapToItem(panel, QPointF(0, 0)).y(),
            label->mapToItem(panel, QPointF(0, label->height())).y());
  // The right end is 500 - 8 = 492, so a 26 wide button starts at 466. A radius of 13, half its
  // width, makes it round.
  EXPECT_EQ(rect(button), QRectF(466, 8, 26, 26));
  EXPECT_EQ(button->property("radius").toReal(), 13);
  // At rest the button has no fill of its own. The colour() helper drops alpha and would not show
  // this, so the alpha is read directly.
  EXPECT_EQ(button->property("color").value<QColor>().alpha(), 0);
  EXPECT_EQ(rect(icon).topLeft(), QPointF(8, 8));
  EXPECT_EQ(label->mapToItem(panel, QPointF(0, 0)).y(), 16);
  EXPECT_EQ(field->mapToItem(panel, QPointF(0, 0)).y(), 16 + label->height() + 2);

  expect_hover_then_press(button, "#1e3a5f", "#2d6a9f");
  QTest::mouseRelease(view_.get(), Qt::LeftButton, Qt::NoModifier, centre(button));
  settle();
  ASSERT_EQ(copied.count(), 1);
  // The first index picks the emission and the second its argument. The count is asserted
  // beforehand because reading an emission that did not happen would go out of range.
  EXPECT_EQ(copied.at(0).at(0).toString(), "QZ0123456789");

  // Typing changes nothing; the identifier can still be selected and copied.
  field->forceActiveFocus();
  // The keys go to the element with the keyboard focus, so the field has to take it first. Both
  // inserting and deleting are tried, and the text must survive either.
  for (char key : std::string("xyz"))
    QTest::keyClick(view_.get(), key);
  QTest::keyClick(view_.get(), Qt::Key_Backspace);
  settle();
  EXPECT_EQ(text(field), "QZ0123456789");
  // The field copies by itself here, straight to the clipboard, without the screen's copy_text
  // signal. That is why the count of copied signals is still 1 at the end of the test.
  QMetaObject::invokeMethod(field, "selectAll");
  QMetaObject::invokeMethod(field, "copy");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "QZ0123456789");

  set("grid_sheet_id", "");
  EXPECT_EQ(loaded("SheetHeader"), nullptr);
  EXPECT_EQ(copied.count(), 1);
}

// One row and the card expected for it. The row's description is what goes in and shown is what
// appears, which may be a fallback text. The copied text is looked at just for cards with a copy
// button and is left empty for the others.
struct CardCase {
  Row row;
  const char *shown;
  const char *description_colour;
  int weight;
  const char *frame, *border, *badge, *number_colour;
  bool code_line, copy_button;
  const char *copied;
};

void PrintTo(const CardCase &c, std::ostream *out) {
  *out << '"' << c.row.status.toStdString() << "\" row " << c.row.number.toStdString();
}

class GridCard : public GridScreen, public ::testing::WithParamInterface<CardCase> {};

TEST_P(GridCard, CardLooksFollowTheRow) {
  const CardCase &c = GetParam();
  QSignalSpy copied(root_, SIGNAL(copy_text(QString)));
  set("grid_results", rows({c.row}));
  // Any row removes the empty-results panel together with its gap, so the list moves up to 81,
  // directly below the header divider.
  EXPECT_EQ(loaded("EmptyResultsPanel"), nullptr);
  QQuickItem *list = item("ResultList");
  EXPECT_EQ(list->y(), 81);
  QQuickItem *frame = item("CardFrame");
  ASSERT_NE(frame, nullptr);
  // The list's delegate is the frame's parent and includes the gap under the card. This is why it
  // measures 80 where the frame measures 72.
  QQuickItem *card = frame->parentItem();

  QQuickItem *number = item("CardNumberText");
  QQuickItem *description = item("CardDescription");
  EXPECT_EQ(text(number), c.row.number);
  EXPECT_EQ(colour(number), c.number_colour);
  EXPECT_EQ(font(number).pixelSize(), 16);
  EXPECT_EQ(font(number).weight(), 800);
  EXPECT_EQ(text(description), QString::fromUtf8(c.shown));
  EXPECT_EQ(colour(description), c.description_colour);
  EXPECT_EQ(font(description).weight(), c.weight);
  EXPECT_EQ(font(description).pixelSize(), 17);
  EXPECT_TRUE(description->property("readOnly").toBool());
  EXPECT_EQ(colour(frame), c.frame);
  EXPECT_EQ(frame->property("border").value<QObject *>()->property("color").value<QColor>(),
            QColor(c.border));
  EXPECT_EQ(frame->property("radius").toReal(), 6);
  EXPECT_EQ(colour(item("CardNumberBadge")), c.badge);
  EXPECT_EQ(rect(item("CardNumberBadge")), QRectF(14, 14, 44, 44));

  // The code line needs both a status of "detected" and a code that is not empty. Row 3 lacks the
  // code and rows 4 to 6 the status, so neither kind loads it.
  QQuickItem *code = loaded("CardCodeLine");
  EXPECT_EQ(code != nullptr, c.code_line);
  if (code) {
    EXPECT_EQ(text(code), c.row.code);
    EXPECT_EQ(colour(code), "#7a7aaa");
    EXPECT_EQ(font(code).pixelSize(), 14);
    EXPECT_TRUE(code->property("readOnly").toBool());
  }
  QQuickItem *copy = loaded("CardCopyButton");
  EXPECT_EQ(copy != nullptr, c.copy_button);

  // Short texts: the card is 72 high plus the 8 gap, as wide as the list.
  EXPECT_EQ(card->width(), list->width());
  EXPECT_EQ(frame->width(), list->width());
  EXPECT_EQ(frame->height(), 72);
  EXPECT_EQ(card->height(), 80);
  QQuickItem *column = item("CardTextColumn");
  // The text begins after 14 margin, 44 badge and 14 gap, at 72. In a list 531 wide it gets 531 -
  // 72 - 14 = 445, or 395 when the copy button takes another 50 (36 wide plus 14). Its height is
  // 72 less twice 14.
  EXPECT_EQ(rect(column), QRectF(72, 14, list->width() - 72 - 14 - (c.copy_button ? 50 : 0), 44));
  if (copy) {
    EXPECT_EQ(rect(item("CardCopyButton")), QRectF(list->width() - 50, 14, 36, 36));
    EXPECT_EQ(copy->property("color").value<QColor>().alpha(), 0);
    EXPECT_EQ(text(item("CardCopyIcon")), QString::fromUtf8("📋"));
    // The copy is tried twice: once as a press checked for its colours and then released, and once
    // as a plain click. Clearing the spy in between makes at(0) refer to the second signal.
    expect_hover_then_press(copy, "#222222", "#333333");
    QTest::mouseRelease(view_.get(), Qt::LeftButton, Qt::NoModifier, centre(copy));
    settle();
    ASSERT_EQ(copied.count(), 1);
    copied.clear();
    click(copy);
    ASSERT_EQ(copied.count(), 1);
    EXPECT_EQ(copied.at(0).at(0).toString(), QString::fromUtf8(c.copied));
  }
}

// The exact status "detected" gives the bright look, "empty" the text for an empty cell, and
// anything else, a capital letter included, the one for an unreadable cell. The text copied is the
// raw description, a line break and the raw code, so "Medicamento desconocido" is displayed but
// not copied, and a missing code leaves a trailing line break.
INSTANTIATE_TEST_SUITE_P(
    Rows, GridCard,
    ::testing::Values(CardCase{{"1", "8470001234567", "1: Ibuprofeno 600 mg", "detected"},
                               "1: Ibuprofeno 600 mg",
                               "#f0f0f0",
                               600,
                               "#141428",
                               "#2a2a50",
                               "#4ecdc4",
                               "#0a0a1a",
                               true,
                               true,
                               "1: Ibuprofeno 600 mg\n8470001234567"},
                      // Copies the raw fields: an empty description gives an empty first line.
                      CardCase{{"2", "8470001234567", "", "detected"},
                               "Medicamento desconocido",
                               "#aaaaaa",
                               600,
                               "#141428",
                               "#2a2a50",
                               "#4ecdc4",
                               "#0a0a1a",
                               true,
                               true,
                               "\n8470001234567"},
                      CardCase{{"3", "", "3: Omeprazol", "detected"},
                               "3: Omeprazol",
                               "#f0f0f0",
                               600,
                               "#141428",
                               "#2a2a50",
                               "#4ecdc4",
                               "#0a0a1a",
                               false,
                               true,
                               "3: Omeprazol\n"},
                      CardCase{{"4", "8470001234567", "4: Omeprazol", "empty"},
                               "Celda vacía",
                               "#555555",
                               400,
                               "#111120",
                               "#1a1a30",
                               "#333333",
                               "#888888",
                               false,
                               false,
                               ""},
                      CardCase{{"5", "8470001234567", "5: Omeprazol", "Detected"},
                               "No legible",
                               "#555555",
                               400,
                               "#111120",
                               "#1a1a30",
                               "#333333",
                               "#888888",
                               false,
                               false,
                               ""},
                      CardCase{{"6", "8470001234567", "6: Omeprazol", ""},
                               "No legible",
                               "#555555",
                               400,
                               "#111120",
                               "#1a1a30",
                               "#333333",
                               "#888888",
                               false,
                               false,
                               ""}));

// Records each camera_selected call with the selected_camera of that moment.
class PickWatcher : public QObject {
  Q_OBJECT

public:
  // The signal is declared in QML and has no C++ member pointer, so the connection is made by
  // name. Sender and receiver live in the same thread, so the slot runs during the emission and
  // sees the property as it is at that moment.
  explicit PickWatcher(QObject *screen) : screen_(screen) {
    connect(screen, SIGNAL(camera_selected(int)), this, SLOT(picked(int)));
  }
  // Pairs of the index reported and the value selected_camera had at that time. Equal halves show
  // that the property was updated before the signal went out.
  std::vector<std::pair<int, int>> seen;

public slots:
  void picked(int index) { seen.emplace_back(index, screen_->property("selected_camera").toInt()); }

private:
  // Borrowed from the fixture's view. The watcher is a local object of the test and goes first,
  // and Qt drops its connection with it.
  QObject *screen_;
};

TEST_F(GridScreen, CameraChoiceFollowsAndReportsTheSelectedCamera) {
  PickWatcher watcher(root_);
  set("camera_names", QStringList{"NETUM Scanner", "Integrated Camera", "USB Video"});
  QQuickItem *combo = item("CameraChoice");
  EXPECT_EQ(combo->property("count").toInt(), 3);
  EXPECT_EQ(combo->property("displayText").toString(), "NETUM Scanner");

  // Set from outside: the choice moves, nothing is reported.
  set("selected_camera", 2);
  EXPECT_EQ(combo->property("currentIndex").toInt(), 2);
  EXPECT_TRUE(watcher.seen.empty());
  // A new list keeps the choice at selected_camera.
  set("camera_names", QStringList{"A", "B", "C", "D"});
  // Replacing a combo box's model can move its current index, so the choice is checked after a
  // different list and again after an identical one.
  EXPECT_EQ(combo->property("currentIndex").toInt(), 2);
  EXPECT_EQ(combo->property("displayText").toString(), "C");
  set("camera_names", QStringList{"A", "B", "C", "D"});
  EXPECT_EQ(combo->property("currentIndex").toInt(), 2);

  // Picked by the user (keyboard): selected_camera holds the new position
  // before the callback runs once with it.
  combo->forceActiveFocus();
  // The down key moves the choice from 2 to 3 and needs the focus set just before. If the property
  // were written after the signal, the recorded pair would be (3, 2) and not (3, 3).
  QTest::keyClick(view_.get(), Qt::Key_Down);
  settle();
  ASSERT_EQ(watcher.seen.size(), 1u);
  EXPECT_EQ(watcher.seen[0], std::make_pair(3, 3));
  EXPECT_EQ(get("selected_camera").toInt(), 3);
  // Later outside changes still move the choice.
  set("selected_camera", 0);
  // A pick that cut the link from selected_camera to the combo box would leave "D" on display
  // here. The unchanged number of reports shows once more that a change from outside is not sent
  // back.
  EXPECT_EQ(combo->property("displayText").toString(), "A");
  EXPECT_EQ(watcher.seen.size(), 1u);
}

// A copy of what one accessible node offers, taken while walking the tree, so that the tests can
// compare whole lists. The object pointer is borrowed from the screen and stays valid while the
// element exists; in_combo marks nodes somewhere below a combo box.
struct Accessible {
  QAccessible::Role role;
  QString name, value;
  bool read_only, disabled;
  QObject *object;
  bool in_combo;
};

// Walks the tree depth first and appends a parent before its descendants, so the result has the
// order in which a tool would come across the elements. Children without an interface are skipped
// along with what lies below them.
void collect(QAccessibleInterface *node, bool in_combo, std::vector<Accessible> &out) {
  for (int i = 0; i < node->childCount(); ++i) {
    QAccessibleInterface *child = node->child(i);
    if (!child)
      continue;
    out.push_back({child->role(), child->text(QAccessible::Name), child->text(QAccessible::Value),
                   child->state().readOnly != 0, child->state().disabled != 0, child->object(),
                   in_combo});
    // The flag is passed down, so everything below a combo box is marked but the combo box itself
    // is not. This keeps the inner parts that come with the control out of the expected lists.
    collect(child, in_combo || child->role() == QAccessible::ComboBox, out);
  }
}

// What an assistive tool walking the window finds.
std::vector<Accessible> accessibility_tree(QQuickView *view) {
  std::vector<Accessible> out;
  QAccessibleInterface *window = QAccessible::queryAccessibleInterface(view);
  // Without an interface for the window the result stays empty. The test asserts against that
  // first, since its loops over the nodes would otherwise pass without checking anything.
  if (window)
    collect(window, false, out);
  return out;
}

// Collects names in tree order and keeps empty ones, so {""} as the expected value means exactly
// one element of that role, without a name.
QStringList names_of(const std::vector<Accessible> &tree, QAccessible::Role role) {
  QStringList names;
  for (const auto &node : tree)
    if (node.role == role && !node.in_combo)
      names << node.name;
  return names;
}

TEST_F(GridScreen, AssistiveToolsSeeTextsFieldsAndNoButtons) {
  // Turned on by hand because no assistive tool is connected in the test to ask for it, and Qt may
  // leave accessibility inactive until then.
  QAccessible::setActive(true);
  auto tree = accessibility_tree(view_.get());
  ASSERT_FALSE(tree.empty());
  EXPECT_EQ(names_of(tree, QAccessible::StaticText),
            (QStringList{"No camera feed", QString::fromUtf8("🔲"), "Escanear papel",
                         "Medicamentos detectados (0)", "Sin medicamentos detectados",
                         QString::fromUtf8("Pulsa «Escanear papel» para comenzar")}));
  EXPECT_EQ(names_of(tree, QAccessible::ComboBox), QStringList{"No cameras found"});
  EXPECT_EQ(names_of(tree, QAccessible::Graphic), QStringList{""});
  EXPECT_EQ(names_of(tree, QAccessible::List), QStringList{""});

  QImage frame(1024, 768, QImage::Format_RGB888);
  frame.fill(Qt::gray);
  set("camera_frame", frame);
  set("grid_status", "complete");
  set("grid_sheet_id", "QZ0000777");
  set("grid_drug_count", 2);
  set("grid_results", rows({{"1", "8470001234567", "1: Ibuprofeno", "detected"},
                            {"2", "", "", "detected"},
                            {"3", "8470007654321", "3: Omeprazol", "empty"}}));
  view_->resize(1100, 800); // room for the whole left column
  settle();
  tree = accessibility_tree(view_.get());
  const QString clip = QString::fromUtf8("📋");
  EXPECT_EQ(names_of(tree, QAccessible::StaticText),
            (QStringList{QString::fromUtf8("🔲"), "Escanear de nuevo",
                         QString::fromUtf8("✓ 2 medicamentos"), clip, "Hoja ID", clip,
                         "Medicamentos detectados (2)", QString::fromUtf8("📄"), "Exportar PDF",
                         clip, "Copiar todo", "1", clip, "2", clip, "3"}));

  // The identifier, the descriptions and the codes are read-only, enabled
  // text fields whose value is the text shown.
  QStringList fields;
  for (const auto &node : tree) {
    // The combo box may bring a text field of its own, which is left out here so that just the
    // screen's fields are compared.
    if (node.role != QAccessible::EditableText || node.in_combo)
      continue;
    fields << node.value;
    EXPECT_TRUE(node.read_only) << node.value.toStdString();
    EXPECT_FALSE(node.disabled) << node.value.toStdString();
  }
  // Row 1 gives a description and a code. Row 2 has no code, so it gives the fallback description
  // alone, and row 3 hides its code because its cell counts as empty.
  EXPECT_EQ(fields, (QStringList{"QZ0000777", "1: Ibuprofeno", "8470001234567",
                                 "Medicamento desconocido", QString::fromUtf8("Celda vacía")}));

  // None of the screen's buttons is a button to assistive technology, and
  // only the camera combo box can be pressed (Qt's generic focus action aside).
  for (const auto &node : tree) {
    EXPECT_NE(node.role, QAccessible::Button) << node.name.toStdString();
    EXPECT_NE(node.role, QAccessible::PushButton) << node.name.toStdString();
    // An element can offer a press action whatever its role, so the actions are asked for
    // separately. An interface or its action part may be missing, in which case there is nothing
    // to press.
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(node.object);
    if (iface && !node.in_combo && node.role != QAccessible::ComboBox &&
        node.role != QAccessible::ScrollBar && iface->actionInterface()) {
      const QStringList actions = iface->actionInterface()->actionNames();
      EXPECT_FALSE(actions.contains(QAccessibleActionInterface::pressAction()) ||
                   actions.contains(QAccessibleActionInterface::toggleAction()) ||
                   actions.contains(QAccessibleActionInterface::showMenuAction()))
          << node.name.toStdString() << " offers " << actions.join(",").toStdString();
    }
  }
}

TEST_F(GridScreen, LongListBuildsOnlyTheCardsInViewAndStartsOverForNewRows) {
  std::vector<Row> many;
  for (int i = 1; i <= 200; ++i)
    many.push_back({QString::number(i), QString::number(8470000000000LL + i),
                    QString("%1: Producto").arg(i), "detected"});
  set("grid_results", rows(many));
  QQuickItem *list = item("ResultList");
  auto *content = list->property("contentItem").value<QQuickItem *>();
  // Counts the content's direct children that hold a card, because a ListView can keep other
  // helpers there too. It is right just after settle(), when released cards have been deleted;
  // before that they would still be counted.
  auto built = [&] {
    int n = 0;
    for (QQuickItem *child : content->childItems())
      n += find(child, "CardFrame") != nullptr;
    return n;
  };
  EXPECT_EQ(list->property("count").toInt(), 200);
  // The list is 514 - 81 = 433 high, so about six cards of 80 fit. The upper bound of 30 leaves
  // room for those a ListView prepares outside the view, and is still far below 200.
  EXPECT_GT(built(), 0);
  EXPECT_LT(built(), 30);
  // Every card here is 72 high plus the 8 gap.
  EXPECT_EQ(list->property("contentHeight").toReal(), 200 * 80);

  QMetaObject::invokeMethod(list, "positionViewAtEnd");
  settle();
  EXPECT_GT(list->property("contentY").toReal(), 0);
  EXPECT_NE(item("CardNumberText"), nullptr);

  // Three new rows fit: the list shows them from the top.
  set("grid_results", rows({{"1", "8470001234567", "1: A", "detected"},
                            {"2", "8470001234568", "2: B", "detected"},
                            {"3", "8470001234569", "3: C", "detected"}}));
  EXPECT_EQ(list->property("contentHeight").toReal(), 3 * 80);
  // A ListView may shift its origin when rows change, so contentY alone need not be 0 at the top.
  // The difference from originY is the true distance scrolled.
  EXPECT_EQ(list->property("contentY").toReal() - list->property("originY").toReal(), 0);
  EXPECT_EQ(built(), 3);
  EXPECT_EQ(text(item("CardNumberText")), "1");

  set("grid_results", QVariantList{});
  EXPECT_EQ(built(), 0);
  EXPECT_EQ(list->property("contentHeight").toReal(), 0);
  EXPECT_NE(loaded("EmptyResultsPanel"), nullptr);
}

TEST_F(GridScreen, LongDescriptionsWrapAndLongCodesAreCutInsideTheCard) {
  const QString long_description =
      "1: " + QString("Paracetamol comprimidos recubiertos con pelicula ").repeated(4);
  set("grid_results", rows({{"1", "8470001234567", long_description, "detected"}}));
  QQuickItem *frame = item("CardFrame");
  QQuickItem *description = item("CardDescription");
  QQuickItem *code = loaded("CardCodeLine");
  ASSERT_NE(code, nullptr);
  // More than twice the 17 pixel font size means that the text has wrapped. The frame height
  // checked next is 14 of padding above and below, the description, a gap of 5 and the code line.
  EXPECT_GT(description->height(), 2 * 17);
  // The frame is just tall enough for the text column, centred in it.
  EXPECT_EQ(frame->height(), 28 + description->height() + 5 + code->height());
  EXPECT_EQ(description->y(), 0);
  QQuickItem *list = item("ResultList");
  EXPECT_EQ(list->property("contentWidth").toReal(), list->width());

  // A code that does not fit on one line in the column (it does not wrap) leaves the card and
  // the list as wide as the list: it is cut at the column's edge and shows its start.
  const QString long_code = QString("0108470001234567").repeated(5);
  set("grid_results", rows({{"1", long_code, "1: A", "detected"}}));
  // New rows replace the cards, so the code line is looked up again; the pointer from the first
  // half of the test may belong to a deleted card.
  code = loaded("CardCodeLine");
  ASSERT_NE(code, nullptr);
  QQuickItem *column = item("CardTextColumn");
  // The premise of this part: 80 characters would need more room than the whole list. The column
  // still keeps its 531 - 72 - 14 - 50 = 395, and the rest of the code is clipped.
  EXPECT_GT(code->implicitWidth(), list->width());
  EXPECT_EQ(list->property("contentWidth").toReal(), list->width());
  EXPECT_EQ(item("CardFrame")->width(), list->width());
  EXPECT_EQ(column->width(), list->width() - 72 - 14 - 50);
  EXPECT_EQ(code->width(), column->width());
  EXPECT_TRUE(code->clip());
  // Asks where character 0 is drawn. An x of 0 means the field has not scrolled to its end, as a
  // text field could do after being given a long text.
  QRectF first;
  QMetaObject::invokeMethod(code, "positionToRectangle", Q_RETURN_ARG(QRectF, first),
                            Q_ARG(int, 0));
  EXPECT_EQ(first.x(), 0);
  EXPECT_EQ(rect(item("CardCopyButton")), QRectF(list->width() - 50, 14, 36, 36));
}

// The screen inside the real window, fed through the window's interface: rows
// arrive as the window's list model, actions leave through its callbacks.
TEST(GridScreenInWindow, RowsAndActionsTravelThroughTheWindow) {
  // This test does not use the fixture, so it has to create the application itself before any
  // window exists.
  application();
  auto made = velunor::ui::MainWindow::create();
  ASSERT_TRUE(made.has_value()) << made.error();
  velunor::ui::MainWindow window = std::move(*made);
  QQuickWindow *quick = window.quick_window();
  quick->show();
  ASSERT_TRUE(velunor::testing::wait_for_exposed(quick));
  // The screen sits on the tab with index 1; it must be the active one for the clicks below to
  // reach it.
  quick->setProperty("active_tab", 1);

  std::vector<std::string> copied;
  int exports = 0, copies = 0, scans = 0;
  window.on_copy_text([&](const std::string &text) { copied.push_back(text); });
  window.on_export_pdf([&] { ++exports; });
  window.on_copy_all([&] { ++copies; });
  window.on_start_sheet_scan([&] { ++scans; });

  std::vector<velunor::ui::SheetCellRow> many;
  for (int i = 1; i <= 30; ++i)
    many.push_back({std::to_string(i), std::to_string(8470000000000LL + i),
                    std::to_string(i) + ": Producto", "detected"});
  window.set_grid_results(many);
  window.set_grid_drug_count(30);
  window.set_grid_sheet_id("QZ2024000123");
  window.set_grid_status("complete");
  QCoreApplication::processEvents();

  QQuickItem *screen = GridScreen::find(quick->contentItem(), "GridScanScreen");
  ASSERT_NE(screen, nullptr);
  // The tab bar takes the top 50 of the window, so the screen starts there. Clicks are therefore
  // computed from scene positions and not from positions inside the screen.
  EXPECT_EQ(screen->mapToScene(QPointF(0, 0)), QPointF(0, 50));
  QQuickItem *list = GridScreen::find(screen, "ResultList");
  ASSERT_NE(list, nullptr);
  // The fixture's settle() is not available here, so the layout of the list is forced by hand
  // after the events have run. The cards need not exist before that.
  QMetaObject::invokeMethod(list, "forceLayout");
  EXPECT_EQ(list->property("count").toInt(), 30);
  EXPECT_EQ(text(GridScreen::find(list, "CardNumberText")), "1");
  EXPECT_EQ(text(GridScreen::find(list, "CardDescription")), "1: Producto");

  // The ASSERT leaves only the lambda, so a missing element fails the test and skips the click,
  // but the following lines still run.
  const auto click_on = [&](QQuickItem *item) {
    ASSERT_NE(item, nullptr);
    QTest::mouseClick(quick, Qt::LeftButton, Qt::NoModifier,
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    QCoreApplication::processEvents();
  };
  click_on(GridScreen::find(list, "CardCopyTouch"));
  click_on(GridScreen::find(screen, "ExportPdfTouch"));
  click_on(GridScreen::find(screen, "CopyAllTouch"));
  click_on(GridScreen::find(screen, "SheetScanButton"));
  // One click for each action, and each callback must have run exactly once. The size is asserted
  // first because copied[0] would be out of range on an empty vector; the text is the first card's
  // description and code.
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0], "1: Producto\n8470000000001");
  EXPECT_EQ(exports, 1);
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(scans, 1);

  // Scrolled to the end, a shorter result moves the list back up so that its
  // last card ends inside the view.
  QMetaObject::invokeMethod(list, "positionViewAtEnd");
  QCoreApplication::processEvents();
  EXPECT_GT(list->property("contentY").toReal() - list->property("originY").toReal(), 0);
  window.set_grid_results(
      {{"1", "8470001234567", "", "detected"}, {"2", "8470001234568", "2: B", "empty"}});
  // The window takes the count separately from the rows: of the two rows just one is a detected
  // medicine.
  window.set_grid_drug_count(1);
  QCoreApplication::processEvents();
  QMetaObject::invokeMethod(list, "forceLayout");
  QCoreApplication::processEvents();
  velunor::testing::run_posted_events(); // the cards let go are gone before cards are looked up
  EXPECT_EQ(list->property("contentY").toReal() - list->property("originY").toReal(), 0);
  EXPECT_EQ(text(GridScreen::find(list, "CardNumberText")), "1");
  EXPECT_EQ(text(GridScreen::find(list, "CardDescription")), "Medicamento desconocido");
  QQuickItem *frame = GridScreen::find(list, "CardFrame");
  ASSERT_NE(frame, nullptr);
  // The first card's top edge must not lie above the list's, so the list has really moved back up
  // and not merely replaced its rows while staying scrolled.
  EXPECT_GE(frame->mapToItem(list, QPointF(0, 0)).y(), 0);

  window.set_grid_results({});
  QCoreApplication::processEvents();
  EXPECT_NE(GridScreen::find(screen, "EmptyResultsMessage"), nullptr);
  quick->hide();
}

// The window's width for a test: the one it opens with, or the least it allows.
struct WindowWidth {
  // Becomes the last part of the test's name, so it may hold just letters and digits and has to
  // differ between the table entries.
  const char *name;
  bool minimum;
};

void PrintTo(const WindowWidth &width, std::ostream *out) { *out << width.name; }

class CardsInWindow : public ::testing::TestWithParam<WindowWidth> {};

// A finished sheet in the window: each card, scrolled into view, lies inside the list with its
// copy button, also a card whose code is a long GS1 element string (which does not wrap).
TEST_P(CardsInWindow, EveryCardAndItsCopyButtonLieInsideTheList) {
  application();
  auto made = velunor::ui::MainWindow::create();
  ASSERT_TRUE(made.has_value()) << made.error();
  velunor::ui::MainWindow window = std::move(*made);
  QQuickWindow *quick = window.quick_window();
  quick->show();
  ASSERT_TRUE(velunor::testing::wait_for_exposed(quick));
  quick->setProperty("active_tab", 1);
  std::vector<std::string> copied;
  window.on_copy_text([&](const std::string &text) { copied.push_back(text); });

  // The longest batch and serial a pack carries, with the separator between them.
  const std::string gs1 = "010847000650011817271231"
                          "10LOTE2027A4B5C6D7E8F9\x1d"
                          "21SN00012345678901234X";
  // The string above is split after \x1d on purpose: a hexadecimal escape takes in all the hex
  // digits that follow, so joined literals "\x1d21" would be read as one other character. Row 3
  // doubles the code and has no description, and row 4 has no code, to cover both ends of the
  // card's contents.
  window.set_grid_results({{"1", "8470001234567", "1: IBUPROFENO CINFA 600 mg", "detected"},
                           {"2", gs1, "2: PARACETAMOL KERN 1 g", "detected"},
                           {"3", gs1 + gs1, "", "detected"},
                           {"4", "", "4: OMEPRAZOL NORMON 20 mg", "detected"},
                           {"5", "8470001234568", "5: AMOXICILINA", "detected"}});
  window.set_grid_drug_count(5);
  window.set_grid_sheet_id("QZ2024000123");
  window.set_grid_status("complete");
  QCoreApplication::processEvents();
  // The window is narrowed after the rows are in place, so the existing cards have to adapt. The
  // height is kept, which leaves the width as the difference between the two runs.
  if (GetParam().minimum)
    quick->resize(quick->minimumWidth(), quick->height());
  QCoreApplication::processEvents();

  QQuickItem *list = GridScreen::find(quick->contentItem(), "ResultList");
  ASSERT_NE(list, nullptr);
  // Taken after the resize, in scene coordinates, because the frames and buttons compared with it
  // sit in other parents. It stays valid in the loop, where the list scrolls its content but does
  // not move itself.
  const QRectF list_rect(list->mapToScene(QPointF(0, 0)), QSizeF(list->width(), list->height()));
  EXPECT_EQ(list->property("contentWidth").toReal(), list->width()) << "the list scrolls sideways";
  auto *content = list->property("contentItem").value<QQuickItem *>();
  const auto scene_rect = [](const QQuickItem *item) {
    return QRectF(item->mapToScene(QPointF(0, 0)), QSizeF(item->width(), item->height()));
  };
  for (int row = 0; row < 5; ++row) {
    SCOPED_TRACE("row " + std::to_string(row + 1) + " at width " + std::to_string(quick->width()));
    // Mode 4 is ListView.Contain, which scrolls just far enough to show the whole card. Without it
    // the later cards could be outside the view, or not built at all.
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, row), Q_ARG(int, 4));
    QMetaObject::invokeMethod(list, "forceLayout");
    QCoreApplication::processEvents();
    velunor::testing::run_posted_events(); // only the cards in use are looked through
    QQuickItem *card = nullptr;
    // The order of the content's children need not follow the rows, so the card is found by its
    // number. Children without a number text give an empty string and do not match.
    for (QQuickItem *child : content->childItems())
      if (text(GridScreen::find(child, "CardNumberText")) == QString::number(row + 1))
        card = child;
    ASSERT_NE(card, nullptr);
    QQuickItem *frame = GridScreen::find(card, "CardFrame");
    EXPECT_TRUE(list_rect.contains(scene_rect(frame)))
        << "frame right " << scene_rect(frame).right() << ", list right " << list_rect.right();
    QQuickItem *copy = GridScreen::find(card, "CardCopyTouch");
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(list_rect.contains(scene_rect(copy)))
        << "copy button right " << scene_rect(copy).right() << ", list right " << list_rect.right();
    // A code cut at the card's edge is still copied whole.
    QTest::mouseClick(quick, Qt::LeftButton, Qt::NoModifier,
                      copy->mapToScene(QPointF(copy->width() / 2, copy->height() / 2)).toPoint());
    QCoreApplication::processEvents();
  }
  // One click per row, made in row order, so the index in this vector is the row index. The
  // comparison with gs1 also shows that the separator inside the code survives the copy.
  ASSERT_EQ(copied.size(), 5u);
  EXPECT_EQ(copied[1], "2: PARACETAMOL KERN 1 g\n" + gs1);
  EXPECT_EQ(copied[2], "\n" + gs1 + gs1);
  quick->hide();
}

// The two entries run the same test at the opening width and at the minimum width. The last
// argument names the runs after them instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Widths, CardsInWindow,
                         ::testing::Values(WindowWidth{"Default", false},
                                           WindowWidth{"Minimum", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

#include "grid_screen_test.moc"
