import QtQuick

// One tab of the window's tab bar: a rounded rectangle, blue while selected, with its title
// centred and a touch area over the whole tab.
Rectangle {
    id: tab

    property string title
    property bool selected: false
    signal clicked()

    width: 150
    height: 30
    radius: 8
    color: selected ? "#3498db" : "#333333"

    Text {
        anchors.centerIn: parent
        text: tab.title
        textFormat: Text.PlainText
        color: "#ffffff"
        font.weight: 600
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: tab.clicked()
    }
}
