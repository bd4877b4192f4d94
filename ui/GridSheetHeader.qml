import QtQuick

// The sheet identifier panel of the Grid Scan screen: "📋", "Hoja ID" above
// the identifier in a read-only field (selectable, copyable), and a round
// button that asks for the identifier to be copied.
Rectangle {
    id: panel

    property string sheet_id: ""
    property color text_color: "#000000"
    signal copy_requested()

    // Tallest of the icon line, the label/field column and the button, plus
    // the row's padding.
    readonly property real column_height: 8 + sheet_id_label.implicitHeight + 2
                                          + sheet_id_field.implicitHeight + 8
    implicitHeight: Math.max(sheet_id_icon.implicitHeight, column_height, 26) + 16
    implicitWidth: 8 + sheet_id_icon.implicitWidth + 6
                   + 16 + Math.max(sheet_id_label.implicitWidth, sheet_id_field.implicitWidth)
                   + 6 + 26 + 8

    color: "#111827"
    border.width: 1
    border.color: "#2d6a9f"
    radius: 8

    Text {
        id: sheet_id_icon
        objectName: "SheetIdIcon"
        x: 8
        y: 8
        width: implicitWidth
        height: Math.max(0, panel.height - 16)
        text: "📋"
        textFormat: Text.PlainText
        font.pixelSize: 13
        color: panel.text_color
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Item {
        id: sheet_id_column
        objectName: "SheetIdColumn"
        x: sheet_id_icon.x + sheet_id_icon.width + 6
        y: 8
        width: Math.max(0, sheet_id_copy_button.x - 6 - x)
        height: Math.max(0, panel.height - 16)

        Text {
            id: sheet_id_label
            objectName: "SheetIdLabel"
            x: 8
            y: 8
            width: Math.max(0, sheet_id_column.width - 16)
            height: implicitHeight
            text: "Hoja ID"
            textFormat: Text.PlainText
            font.pixelSize: 10
            font.weight: 600
            color: "#5b9bd5"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        TextInput {
            id: sheet_id_field
            objectName: "SheetIdField"
            x: 8
            y: sheet_id_label.y + sheet_id_label.height + 2
            width: Math.max(0, sheet_id_column.width - 16)
            height: implicitHeight
            text: panel.sheet_id
            font.pixelSize: 12
            color: "#e2e8f0"
            readOnly: true
            selectByMouse: true
            clip: true
            selectionColor: panel.palette.highlight
            selectedTextColor: panel.palette.highlightedText
            Accessible.role: Accessible.EditableText
            Accessible.readOnly: true
        }
    }

    Rectangle {
        id: sheet_id_copy_button
        objectName: "SheetIdCopyButton"
        x: panel.width - 8 - 26
        y: 8
        width: 26
        height: 26
        radius: 13
        color: sheet_id_copy_touch.pressed ? "#2d6a9f"
             : sheet_id_copy_touch.containsMouse ? "#1e3a5f" : "transparent"

        Text {
            objectName: "SheetIdCopyIcon"
            x: (26 - width) / 2
            y: (26 - height) / 2
            text: "📋"
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: panel.text_color
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        MouseArea {
            id: sheet_id_copy_touch
            objectName: "SheetIdCopyTouch"
            x: 0
            y: 0
            width: 26
            height: 26
            hoverEnabled: true
            onClicked: panel.copy_requested()
        }
    }
}
