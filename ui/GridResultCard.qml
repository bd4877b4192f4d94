import QtQuick

// One medicine of the Grid Scan result list: number badge, description and
// code (read-only fields, selectable and copyable), and a button that asks
// for "description\ncode" to be copied. Only rows whose status is exactly
// "detected" show the code line and the copy button.
Item {
    id: card

    property string row_number: ""
    property string row_code: ""
    property string row_description: ""
    property string row_status: ""
    property color text_color: "#000000"
    signal copy_requested(string text)

    readonly property bool detected: row_status === "detected"

    height: card_frame.height + 8

    Rectangle {
        id: card_frame
        objectName: "CardFrame"
        x: 0
        y: 0
        width: card.width
        height: 28 + Math.max(44, card_text_column.min_height)
        color: card.detected ? "#141428" : "#111120"
        border.width: 1
        border.color: card.detected ? "#2a2a50" : "#1a1a30"
        radius: 6

        Rectangle {
            id: card_number_badge
            objectName: "CardNumberBadge"
            x: 14
            y: 14
            width: 44
            height: 44
            radius: 8
            color: card.detected ? "#4ecdc4" : "#333333"

            Text {
                objectName: "CardNumberText"
                x: 0
                y: 0
                width: 44
                height: 44
                text: card.row_number
                textFormat: Text.PlainText
                font.pixelSize: 16
                font.weight: 800
                color: card.detected ? "#0a0a1a" : "#888888"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Item {
            id: card_text_column
            objectName: "CardTextColumn"
            readonly property real min_height: card_description.height
                + (card_code_line.active ? 5 + card_code_line.height : 0)
            x: 14 + 44 + 14
            y: 14
            width: Math.max(0, card_frame.width - x - 14 - (card_copy_button.active ? 36 + 14 : 0))
            height: card_frame.height - 28

            TextInput {
                id: card_description
                objectName: "CardDescription"
                x: 0
                y: Math.round((card_text_column.height - card_text_column.min_height) / 2)
                width: card_text_column.width
                height: implicitHeight
                text: card.detected ? (card.row_description !== "" ? card.row_description
                                                                   : "Medicamento desconocido")
                                    : card.row_status === "empty" ? "Celda vacía" : "No legible"
                font.pixelSize: 17
                font.weight: card.detected ? 600 : 400
                color: !card.detected ? "#555555"
                                      : card.row_description !== "" ? "#f0f0f0" : "#aaaaaa"
                wrapMode: TextInput.WordWrap
                readOnly: true
                selectByMouse: true
                cursorVisible: false
                selectionColor: card.palette.highlight
                selectedTextColor: card.palette.highlightedText
                Accessible.role: Accessible.EditableText
                Accessible.readOnly: true
            }

            Loader {
                id: card_code_line
                objectName: "CardCodeLine"
                active: card.detected && card.row_code !== ""
                x: 0
                y: card_description.y + card_description.height + 5
                width: card_text_column.width
                height: item ? item.implicitHeight : 0
                // The code does not wrap: one longer than the column (a GS1 element string
                // with batch and serial) is cut at the column's edge instead of widening the
                // card, showing its start; selecting it scrolls the rest into view, and the
                // copy takes it whole.
                sourceComponent: TextInput {
                    objectName: "CardCodeText"
                    text: card.row_code
                    font.pixelSize: 14
                    color: "#7a7aaa"
                    readOnly: true
                    selectByMouse: true
                    clip: true
                    // A new text puts the cursor at its end, which would scroll to the end.
                    Component.onCompleted: cursorPosition = 0
                    onTextChanged: cursorPosition = 0
                    selectionColor: card.palette.highlight
                    selectedTextColor: card.palette.highlightedText
                    Accessible.role: Accessible.EditableText
                    Accessible.readOnly: true
                }
            }
        }

        Loader {
            id: card_copy_button
            objectName: "CardCopyButton"
            active: card.detected
            x: card_frame.width - 14 - 36
            y: 14
            width: 36
            height: 36
            sourceComponent: Rectangle {
                radius: 6
                color: card_copy_touch.pressed ? "#333333"
                     : card_copy_touch.containsMouse ? "#222222" : "transparent"

                Text {
                    objectName: "CardCopyIcon"
                    x: (36 - width) / 2
                    y: (36 - height) / 2
                    text: "📋"
                    textFormat: Text.PlainText
                    font.pixelSize: 16
                    color: card.text_color
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                MouseArea {
                    id: card_copy_touch
                    objectName: "CardCopyTouch"
                    anchors.fill: parent
                    hoverEnabled: true
                    // The raw fields, not the texts on screen.
                    onClicked: card.copy_requested(card.row_description + "\n" + card.row_code)
                }
            }
        }
    }
}
