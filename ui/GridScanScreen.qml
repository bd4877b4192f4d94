import QtQuick
import Velunor

// The Grid Scan screen: camera choice and picture, the sheet scan button,
// the result counter, the sheet identifier and the list of medicines found.
Item {
    id: root

    // Shared with the Camera Scan screen through the window.
    property var camera_names: ["No cameras found"]
    property int selected_camera: 0
    property var camera_frame

    // Written by the controller through the window.
    property var grid_results: []
    property string grid_status: "not-started"
    property string grid_sheet_id: ""
    property int grid_drug_count: 0

    signal camera_selected(int index)
    signal start_sheet_scan()
    signal export_pdf()
    signal copy_all()
    signal copy_text(string text)
}
