import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velunor

// The Grid Scan screen: camera choice and picture, the sheet scan button,
// the result counter, the sheet identifier and the list of medicines found.
//
// Everything shown comes from the properties below, which the window writes;
// every user action leaves the screen through one of its signals. Elements
// that exist only while a condition holds are Loaders, so they take no space
// and are not in the accessibility tree while absent.
//
// selected_camera is written by the screen itself when the user picks a
// camera (before camera_selected is emitted); a holder that links it with
// another value should do so with a Binding element plus
// onSelected_cameraChanged, which survive that write.
Item {
    id: root

    // Shared with the Camera Scan screen through the window.
    property var camera_names: ["No cameras found"]
    property int selected_camera: 0
    property var camera_frame

    // Written by the controller through the window. grid_results is a list
    // of rows with the text fields number, code, description and status:
    // a JS array, a list of maps or a list model with those roles.
    property var grid_results: []
    property string grid_status: "not-started"
    property string grid_sheet_id: ""
    property int grid_drug_count: 0

    signal camera_selected(int index)
    signal start_sheet_scan()
    signal export_pdf()
    signal copy_all()
    signal copy_text(string text)

    readonly property bool scanning: grid_status === "scanning"
    readonly property bool complete: grid_status === "complete"
    readonly property bool has_drugs: grid_drug_count > 0
    // Rows in grid_results, read from the rows themselves so that it follows
    // at once (a list view counts its rows only at its next layout pass).
    readonly property int result_count: {
        const results = root.grid_results
        if (!results)
            return 0
        if (typeof results.length === "number")
            return results.length
        if (typeof results.count === "number")
            return results.count
        return result_list.count
    }
    readonly property bool has_results: result_count > 0
    // The colour a text without a colour of its own gets.
    readonly property color default_text_color: palette.windowText

    // Sizes the screen asks of the window: the sum of the fixed parts along
    // each box plus padding and spacing (the filler and the list may shrink
    // to 0 and 50).
    readonly property real scan_column_min_height: column_filler.y
    readonly property real result_panel_min_height: result_list.y + 50 + 16
    readonly property real result_panel_min_width: 32 + Math.max(
        result_title.implicitWidth + (root.has_drugs ? 10 + 110 + 10 + 96 : 0),
        empty_results_panel.implicitWidth, 50)
    implicitWidth: 10 + 500 + 8 + 1 + 8 + result_panel_min_width + 10
    implicitHeight: 10 + Math.max(scan_column_min_height, result_panel_min_height) + 10
    Layout.minimumWidth: implicitWidth
    Layout.minimumHeight: implicitHeight
    Layout.fillWidth: true
    Layout.fillHeight: true

    // Left column: camera, picture, scan button, counter and identifier.
    Rectangle {
        id: scan_column
        objectName: "ScanColumn"
        x: 10
        y: 10
        width: 500
        height: root.height - 20
        color: "transparent"

        Item {
            id: camera_row
            objectName: "CameraRow"
            x: 0
            y: 0
            width: 500
            height: 40

            ComboBox {
                id: camera_choice
                objectName: "CameraChoice"
                x: 8
                y: 8
                width: 484
                height: 24
                model: root.camera_names
                currentIndex: root.selected_camera
                Accessible.name: displayText
                // Qt 6.4 offers assistive technology no expand action or
                // expanded state for a combo box; its press action opens the list.
                Accessible.onPressAction: popup.open()
                onActivated: {
                    root.selected_camera = currentIndex
                    root.camera_selected(currentIndex)
                }
                // A new camera list must not move the choice away from
                // selected_camera.
                onCountChanged: currentIndex = Qt.binding(() => root.selected_camera)
                onModelChanged: currentIndex = Qt.binding(() => root.selected_camera)
            }
        }

        Rectangle {
            id: picture_panel
            objectName: "PicturePanel"
            x: 0
            y: 48
            width: 500
            height: 400
            color: "#0f0f1a"
            radius: 8

            // Children are cut to the panel's rectangle, and the picture
            // cuts itself to the rounded corners.
            Item {
                id: picture_clip
                objectName: "PictureClip"
                x: 0
                y: 0
                width: 500
                height: 400
                clip: true

                // The frame scaled to fit with its aspect ratio kept and
                // centred; the panel's colour shows in the bands.
                GridSheetPicture {
                    id: sheet_picture
                    objectName: "SheetPicture"
                    x: 0
                    y: 0
                    width: 500
                    height: 400
                    corner_radius: 8
                    image: root.camera_frame
                    Accessible.role: Accessible.Graphic
                }

                Loader {
                    id: no_camera_placeholder
                    objectName: "NoCameraPlaceholder"
                    active: sheet_picture.image_width === 0
                    x: Math.round((500 - width) / 2)
                    y: Math.round((400 - height) / 2)
                    sourceComponent: Text {
                        text: "No camera feed"
                        textFormat: Text.PlainText
                        color: "#555555"
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
        }

        Rectangle {
            id: sheet_scan_button
            objectName: "SheetScanButton"
            x: 0
            y: 456
            width: 500
            height: 44
            radius: 22
            color: root.scanning ? "#f39c12" : root.complete ? "#27ae60" : "#3498db"

            Text {
                id: sheet_scan_icon
                objectName: "SheetScanIcon"
                x: Math.round((500 - (width + 10 + sheet_scan_label.width)) / 2)
                y: 0
                width: implicitWidth
                height: 44
                text: root.scanning ? "🔄" : "🔲"
                textFormat: Text.PlainText
                font.pixelSize: 18
                color: root.default_text_color
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Text {
                id: sheet_scan_label
                objectName: "SheetScanLabel"
                x: sheet_scan_icon.x + sheet_scan_icon.width + 10
                y: 0
                width: implicitWidth
                height: 44
                text: root.scanning ? "Escaneando..." : root.complete ? "Escanear de nuevo" : "Escanear papel"
                textFormat: Text.PlainText
                font.pixelSize: 15
                font.weight: 600
                color: "#ffffff"
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            // Absent while a scan runs, so a running scan cannot be started again.
            Loader {
                id: scan_button_touch
                objectName: "ScanButtonTouch"
                active: !root.scanning
                x: 0
                y: 0
                width: 500
                height: 44
                sourceComponent: MouseArea {
                    onClicked: root.start_sheet_scan()
                }
            }
        }

        Loader {
            id: result_counter
            objectName: "ResultCounter"
            active: root.complete
            x: 0
            y: 508
            width: 500
            height: active ? 36 : 0
            sourceComponent: Rectangle {
                color: "#0d1f12"
                border.width: 1
                border.color: "#27ae60"
                radius: 8

                Text {
                    objectName: "ResultCounterText"
                    x: Math.round((500 - width) / 2)
                    y: Math.round((36 - height) / 2)
                    text: "✓ " + root.grid_drug_count + " medicamentos"
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    font.weight: 600
                    color: "#27ae60"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        Loader {
            id: sheet_header
            objectName: "SheetHeader"
            active: root.grid_sheet_id !== ""
            x: 0
            y: result_counter.active ? result_counter.y + 36 + 8 : result_counter.y
            width: 500
            height: item ? item.implicitHeight : 0
            sourceComponent: GridSheetHeader {
                sheet_id: root.grid_sheet_id
                text_color: root.default_text_color
                onCopy_requested: root.copy_text(root.grid_sheet_id)
            }
        }

        Item {
            id: column_filler
            objectName: "ColumnFiller"
            x: 0
            y: sheet_header.active ? sheet_header.y + sheet_header.height + 8 : sheet_header.y
            width: 500
            height: Math.max(0, scan_column.height - y)
        }
    }

    Rectangle {
        id: column_divider
        objectName: "ColumnDivider"
        x: 518
        y: 10
        width: 1
        height: root.height - 20
        color: "#2a2a40"
    }

    // Right column: title with the export and copy buttons, then the results.
    Rectangle {
        id: result_panel
        objectName: "ResultPanel"
        x: 527
        y: 10
        width: Math.max(0, root.width - 537)
        height: root.height - 20
        color: "#0f0f1a"
        radius: 8

        Item {
            id: result_header
            objectName: "ResultHeader"
            x: 16
            y: 16
            width: result_panel.width - 32
            height: 44

            Text {
                id: result_title
                objectName: "ResultTitle"
                x: 0
                y: 0
                // Takes what the buttons leave; the screen's minimum width
                // keeps the whole title, so it is shortened only when the
                // screen is given less than it asks for.
                width: Math.max(0, result_header.width - (root.has_drugs ? 110 + 96 + 2 * 10 : 0))
                height: 44
                elide: Text.ElideRight
                text: "Medicamentos detectados (" + root.grid_drug_count + ")"
                textFormat: Text.PlainText
                font.pixelSize: 18
                font.weight: 700
                color: "#4ecdc4"
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Loader {
                id: export_pdf_button
                objectName: "ExportPdfButton"
                active: root.has_drugs
                x: result_title.width + 10
                y: 0
                width: 110
                height: 36
                sourceComponent: Rectangle {
                    color: export_touch.pressed ? "#1a4a7a"
                         : export_touch.containsMouse ? "#1e5a9a" : "#2d6a9f"
                    radius: 18

                    Text {
                        id: export_icon
                        objectName: "ExportPdfIcon"
                        x: Math.round((110 - (width + 6 + export_label.width)) / 2)
                        y: 0
                        width: implicitWidth
                        height: 36
                        text: "📄"
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        color: root.default_text_color
                        verticalAlignment: Text.AlignVCenter
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        id: export_label
                        objectName: "ExportPdfLabel"
                        x: export_icon.x + export_icon.width + 6
                        y: 0
                        width: implicitWidth
                        height: 36
                        text: "Exportar PDF"
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        font.weight: 600
                        color: "#ffffff"
                        verticalAlignment: Text.AlignVCenter
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    MouseArea {
                        id: export_touch
                        objectName: "ExportPdfTouch"
                        anchors.fill: parent
                        hoverEnabled: true
                        onClicked: root.export_pdf()
                    }
                }
            }

            Loader {
                id: copy_all_button
                objectName: "CopyAllButton"
                active: root.has_drugs
                x: result_title.width + 10 + 110 + 10
                y: 0
                width: 96
                height: 36
                sourceComponent: Rectangle {
                    color: copy_all_touch.pressed ? "#333333"
                         : copy_all_touch.containsMouse ? "#222222" : "#1a1a2e"
                    radius: 18
                    border.width: 1
                    border.color: "#4ecdc4"

                    Text {
                        id: copy_all_icon
                        objectName: "CopyAllIcon"
                        x: Math.round((96 - (width + 6 + copy_all_label.width)) / 2)
                        y: 0
                        width: implicitWidth
                        height: 36
                        text: "📋"
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        color: root.default_text_color
                        verticalAlignment: Text.AlignVCenter
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        id: copy_all_label
                        objectName: "CopyAllLabel"
                        x: copy_all_icon.x + copy_all_icon.width + 6
                        y: 0
                        width: implicitWidth
                        height: 36
                        text: "Copiar todo"
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        font.weight: 600
                        color: "#4ecdc4"
                        verticalAlignment: Text.AlignVCenter
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    MouseArea {
                        id: copy_all_touch
                        objectName: "CopyAllTouch"
                        anchors.fill: parent
                        hoverEnabled: true
                        onClicked: root.copy_all()
                    }
                }
            }
        }

        Rectangle {
            id: header_divider
            objectName: "HeaderDivider"
            x: 16
            y: 70
            width: result_panel.width - 32
            height: 1
            color: "#2a2a40"
        }

        Loader {
            id: empty_results_panel
            objectName: "EmptyResultsPanel"
            active: !root.has_results
            x: 16
            y: 81
            width: result_panel.width - 32
            height: item ? item.implicitHeight : 0
            sourceComponent: Item {
                id: empty_box
                implicitWidth: Math.max(empty_message.implicitWidth,
                                        start_hint.item ? start_hint.item.implicitWidth : 0)
                implicitHeight: empty_message.implicitHeight
                                + (start_hint.item ? 12 + start_hint.item.implicitHeight : 0)

                Text {
                    id: empty_message
                    objectName: "EmptyResultsMessage"
                    x: 0
                    y: 0
                    width: empty_box.width
                    height: implicitHeight
                    text: root.scanning ? "🔄 Escaneando..." : "Sin medicamentos detectados"
                    textFormat: Text.PlainText
                    font.pixelSize: 18
                    color: root.scanning ? "#f39c12" : "#555555"
                    horizontalAlignment: Text.AlignHCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                Loader {
                    id: start_hint
                    objectName: "StartHint"
                    active: root.grid_status === "not-started"
                    x: 0
                    y: empty_message.height + 12
                    width: empty_box.width
                    height: item ? item.implicitHeight : 0
                    sourceComponent: Text {
                        text: "Pulsa «Escanear papel» para comenzar"
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        color: "#444444"
                        horizontalAlignment: Text.AlignHCenter
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
        }

        ListView {
            id: result_list
            objectName: "ResultList"
            x: 16
            y: empty_results_panel.active ? empty_results_panel.y + empty_results_panel.height + 10
                                          : empty_results_panel.y
            width: result_panel.width - 32
            height: Math.max(50, result_panel.height - 16 - y)
            clip: true
            model: root.grid_results
            boundsBehavior: Flickable.StopAtBounds
            // Every card is as wide as the list's visible part, whatever its
            // code, so the list only ever scrolls up and down.
            contentWidth: width
            flickableDirection: Flickable.VerticalFlick
            Accessible.role: Accessible.List

            delegate: GridResultCard {
                // A row is an object with the four fields (JS array or list
                // of maps) or the roles of a list model.
                readonly property var row: (typeof modelData === "object" && modelData !== null)
                                           ? modelData : model
                width: ListView.view.width
                row_number: String(row.number ?? "")
                row_code: String(row.code ?? "")
                row_description: String(row.description ?? "")
                row_status: String(row.status ?? "")
                text_color: root.default_text_color
                onCopy_requested: (text) => root.copy_text(text)
            }

            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        }
    }
}
