import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velunor

// The Camera Scan screen: camera choice, "Take Photo" and the live picture on the left; on the
// right the detected codes under a title with their number and a start button that shows the
// scan's progress.
//
// It only shows its properties and reports clicks through its signals; the window feeds the
// one and forwards the other. Elements that exist only while a condition holds are Loaders.
Item {
    id: root

    property var camera_names: ["No cameras found"]
    property int selected_camera: 0
    property var camera_frame
    property string camera_status: "not-started"
    // A list model with the roles code, name and count.
    property var camera_codes: []
    property int camera_code_count: 0

    signal camera_selected(int position)
    signal take_photo()
    signal start_camera_scan()
    signal copy_text(string text)

    readonly property bool scanning: camera_status === "scanning"
    readonly property bool complete: camera_status === "complete"

    // The screen is a row (padding 10, spacing 10) of the picture column and the codes panel.
    // Both start at their minimum width and share what is left 2 : 1.
    readonly property real top_row_min_width: 8 + camera_label.implicitWidth + 10 + 160 + 10
                                              + 0 + 10 + 120 + 8
    readonly property real left_min_width: top_row_min_width + 16
    readonly property real codes_min_width: 280
    readonly property real spare_width: Math.max(0, width - 30 - left_min_width - codes_min_width)
    readonly property real left_width: left_min_width + spare_width * 2 / 3
    readonly property real codes_width: codes_min_width + spare_width / 3

    Layout.minimumWidth: 10 + left_min_width + 10 + codes_min_width + 10
    Layout.minimumHeight: 20 + Math.max(8 + 40 + 10 + 8,
                                        15 + 64 + 10 + 1 + 10
                                        + (no_codes_placeholder.active
                                           ? no_codes_placeholder.height + 10 : 0)
                                        + 50 + 15)
    Layout.fillWidth: true
    Layout.fillHeight: true

    // Left column: camera row above the picture (padding 8, spacing 10).
    Item {
        id: preview_column
        objectName: "PreviewColumn"
        x: 10
        y: 10
        width: root.left_width
        height: Math.max(0, root.height - 20)

        Item {
            id: camera_bar
            objectName: "CameraBar"
            x: 8
            y: 8
            width: Math.max(0, preview_column.width - 16)
            height: 40

            // The combo box and the spacer share the free width equally.
            readonly property real free_width: Math.max(0, width - 16 - 30
                                                        - camera_label.implicitWidth - 160 - 120)

            Text {
                id: camera_label
                objectName: "CameraLabel"
                x: 8
                y: 8
                width: implicitWidth
                height: 24
                text: "Camera:"
                textFormat: Text.PlainText
                color: "#ffffff"
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            ComboBox {
                id: camera_selector
                objectName: "CameraSelector"
                x: camera_label.x + camera_label.width + 10
                y: 8
                width: 160 + camera_bar.free_width / 2
                height: 24
                model: root.camera_names
                currentIndex: root.selected_camera
                Accessible.name: displayText
                // Qt 6.4 has no expand action or expanded state for assistive technology; pressing
                // opens the list instead.
                Accessible.onPressAction: popup.open()
                onActivated: (position) => root.camera_selected(position)
                // A new list of cameras must not move the choice away from selected_camera.
                onCountChanged: currentIndex = Qt.binding(() => root.selected_camera)
                onModelChanged: currentIndex = Qt.binding(() => root.selected_camera)
            }

            Rectangle {
                id: take_photo_button
                objectName: "TakePhotoButton"
                x: camera_bar.width - 8 - 120
                y: 8
                width: 120
                height: 36
                radius: 18
                color: "#3498db"

                // Icon and label side by side (padding 15 and 8, spacing 8), sharing the width
                // they leave.
                readonly property real spare: Math.max(0, 120 - 30 - 8 - take_photo_icon.implicitWidth
                                                       - take_photo_label.implicitWidth) / 2

                Label {
                    id: take_photo_icon
                    objectName: "TakePhotoIcon"
                    x: 15
                    y: 8
                    width: implicitWidth + take_photo_button.spare
                    height: 20
                    text: "📷"
                    textFormat: Text.PlainText
                    font.pixelSize: 16
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                Text {
                    id: take_photo_label
                    objectName: "TakePhotoLabel"
                    x: take_photo_icon.x + take_photo_icon.width + 8
                    y: 8
                    width: implicitWidth + take_photo_button.spare
                    height: 20
                    text: "Take Photo"
                    textFormat: Text.PlainText
                    color: "#ffffff"
                    font.pixelSize: 14
                    font.weight: 500
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                MouseArea {
                    objectName: "TakePhotoTouch"
                    anchors.fill: parent
                    onClicked: root.take_photo()
                }
            }
        }

        Rectangle {
            id: preview_panel
            objectName: "PreviewPanel"
            x: 8
            y: 8 + 40 + 10
            width: Math.max(0, preview_column.width - 16)
            height: Math.max(0, preview_column.height - 8 - 40 - 10 - 8)
            color: "#0f0f1a"
            radius: 8

            CameraFrame {
                id: preview_picture
                objectName: "PreviewPicture"
                x: 0
                y: 0
                width: preview_panel.width
                height: preview_panel.height
                image: root.camera_frame
                Accessible.role: Accessible.Graphic
            }

            Loader {
                id: no_camera_placeholder
                objectName: "NoCameraPlaceholder"
                active: preview_picture.image_width === 0
                x: (preview_panel.width - width) / 2
                y: (preview_panel.height - height) / 2
                sourceComponent: Text {
                    text: "No camera feed"
                    textFormat: Text.PlainText
                    color: "#666666"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }

    // Right: the codes panel (padding 15, spacing 10).
    Rectangle {
        id: codes_panel
        objectName: "CodesPanel"
        x: 10 + root.left_width + 10
        y: 10
        width: root.codes_width
        height: Math.max(0, root.height - 20)
        color: "#0f0f1a"
        radius: 8

        Item {
            id: codes_header
            objectName: "CodesHeader"
            x: 15
            y: 15
            width: Math.max(0, codes_panel.width - 30)
            height: 64

            Text {
                id: codes_title
                objectName: "CodesTitle"
                x: 8
                y: 8
                width: Math.max(implicitWidth, codes_header.width - 16 - 10 - scan_button.width)
                height: 48
                text: "Detected Codes (" + root.camera_code_count + ")"
                textFormat: Text.PlainText
                color: "#4ecdc4"
                font.pixelSize: 16
                font.weight: 600
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Rectangle {
                id: scan_button
                objectName: "CameraScanButton"
                x: codes_header.width - 8 - width
                y: 8
                width: root.scanning ? 90 : root.complete ? 80 : 100
                height: 48
                radius: 12
                color: root.scanning ? "#f39c12" : root.complete ? "#27ae60" : "#3498db"

                // Icon (while present) and label in a row: padding 10 and 8, spacing 6.
                Loader {
                    id: scan_button_icon
                    objectName: "ScanButtonIcon"
                    active: !root.scanning
                    x: 10
                    y: 8
                    height: 32
                    sourceComponent: Text {
                        height: 32
                        text: root.complete ? "🔄" : "▶"
                        textFormat: Text.PlainText
                        color: "#ffffff"
                        font.pixelSize: 14
                        verticalAlignment: Text.AlignVCenter
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }

                Text {
                    id: scan_label
                    objectName: "CameraScanLabel"
                    x: scan_button_icon.active ? 10 + scan_button_icon.width + 6 : 10
                    y: 8
                    width: scan_button.width - 10 - x
                    height: 32
                    text: root.scanning ? "Scanning..." : root.complete ? "Restart" : "Start Scan"
                    textFormat: Text.PlainText
                    color: "#ffffff"
                    font.pixelSize: 12
                    font.weight: 600
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                // Absent while a scan runs, so the button cannot start a second one.
                Loader {
                    id: scan_button_touch
                    objectName: "ScanButtonTouch"
                    active: !root.scanning
                    x: 0
                    y: 0
                    width: scan_button.width
                    height: 48
                    sourceComponent: MouseArea {
                        onClicked: root.start_camera_scan()
                    }
                }
            }
        }

        Rectangle {
            id: codes_divider
            objectName: "CodesDivider"
            x: 15
            y: 15 + 64 + 10
            width: Math.max(0, codes_panel.width - 30)
            height: 1
            color: "#333333"
        }

        Loader {
            id: no_codes_placeholder
            objectName: "NoCodesPlaceholder"
            active: code_list.count === 0
            x: 15
            y: codes_divider.y + 1 + 10
            width: Math.max(0, codes_panel.width - 30)
            sourceComponent: Text {
                text: "No codes detected yet"
                textFormat: Text.PlainText
                color: "#666666"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        ListView {
            id: code_list
            objectName: "CodeList"
            x: 15
            y: no_codes_placeholder.active ? no_codes_placeholder.y + no_codes_placeholder.height + 10
                                           : codes_divider.y + 1 + 10
            width: Math.max(0, codes_panel.width - 30)
            height: Math.max(50, codes_panel.height - 15 - y)
            clip: true
            model: root.camera_codes
            boundsBehavior: Flickable.StopAtBounds
            Accessible.role: Accessible.List

            delegate: CodeRow {
                width: ListView.view.width
                onCopy_requested: (code) => root.copy_text(code)
            }

            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        }
    }
}
