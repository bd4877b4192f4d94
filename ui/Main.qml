import QtQuick
import QtQuick.Window

Window {
    title: "Velunor Scan"
    width: 1100
    height: 600
}
