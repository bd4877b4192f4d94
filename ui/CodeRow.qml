import QtQuick
import QtQuick.Controls

// One row of the Camera Scan code list: product name (or "Unknown") over the code, a badge with
// how many times the code was read, and a button that copies the code.
Rectangle {
    id: row

    required property int index
    required property string code
    required property string name
    required property int count

    signal copy_requested(string code)

    // Cells of the row: padding 10 left and right, 8 top and bottom, 8 between the cells.
    readonly property real column_width: Math.max(0, width - 100)

    height: 56
    color: "#1a1a2e"
    radius: 4

    Item {
        id: text_column
        objectName: "CodeRowColumn"
        x: 10
        y: 8
        width: row.column_width
        height: 40

        Text {
            id: name_text
            objectName: "CodeRowName"
            x: 8
            y: 8
            width: Math.max(0, text_column.width - 16)
            height: implicitHeight
            text: row.name === "" ? "Unknown" : row.name
            textFormat: Text.PlainText
            color: row.name === "" ? "#888888" : "#4ecdc4"
            font.pixelSize: 14
            font.weight: 500
            elide: Text.ElideRight
            maximumLineCount: 1
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Text {
            id: code_text
            objectName: "CodeRowCode"
            x: 8
            y: name_text.y + name_text.height + 2
            width: Math.max(0, text_column.width - 16)
            height: implicitHeight
            text: row.code
            textFormat: Text.PlainText
            color: "#888888"
            font.pixelSize: 12
            elide: Text.ElideRight
            maximumLineCount: 1
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Rectangle {
        id: badge
        objectName: "CodeCountBadge"
        x: 10 + row.column_width + 8
        y: 8
        width: 32
        height: 24
        radius: 12
        color: "#4ecdc4"

        Text {
            objectName: "CodeCountText"
            x: (badge.width - width) / 2
            y: (badge.height - height) / 2
            text: String(row.count)
            textFormat: Text.PlainText
            color: "#1a1a2e"
            font.weight: 700
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Rectangle {
        id: copy_button
        objectName: "CodeCopyButton"
        x: badge.x + 32 + 8
        y: 8
        width: 32
        height: 32
        radius: 4
        color: copy_touch.pressed ? "#333333" : copy_touch.containsMouse ? "#222222" : "transparent"

        Label {
            objectName: "CodeCopyIcon"
            x: (copy_button.width - width) / 2
            y: (copy_button.height - height) / 2
            text: "📋"
            textFormat: Text.PlainText
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        MouseArea {
            id: copy_touch
            objectName: "CodeCopyTouch"
            anchors.fill: parent
            hoverEnabled: true
            onClicked: row.copy_requested(row.code)
        }
    }
}
