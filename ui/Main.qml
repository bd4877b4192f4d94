import QtQuick
import QtQuick.Window
import QtQuick.Layouts
import Velunor

// The program's window: a tab bar over the two screens. The screens show what the window
// state holds, and every user action goes back to the state as one of its signals.
Window {
    id: window

    required property WindowState windowState

    // 0 Camera Scan, 1 Grid Scan; only the tabs write it.
    property int active_tab: 0

    title: "Velunor Scan"
    color: "#1a1a2e"
    width: 1100
    height: 600
    visible: false
    // The hidden screen counts as well: the window never gets smaller than either screen needs.
    minimumWidth: Math.ceil(Math.max(340, camera_screen.Layout.minimumWidth,
                                     grid_screen.Layout.minimumWidth))
    minimumHeight: Math.ceil(50 + Math.max(camera_screen.Layout.minimumHeight,
                                           grid_screen.Layout.minimumHeight))
    // A screen that needs more room (a finished sheet with its counter and identifier) grows
    // the window instead of being cut off at the bottom.
    onMinimumWidthChanged: if (width < minimumWidth) width = minimumWidth
    onMinimumHeightChanged: if (height < minimumHeight) height = minimumHeight

    Rectangle {
        id: tab_bar
        objectName: "TabBar"
        x: 0
        y: 0
        width: window.width
        height: 50
        color: "#0f0f1a"

        // The pair of tabs is centred in the bar (padding 10, 20 between the tabs).
        WindowTab {
            id: camera_tab
            objectName: "CameraTab"
            x: 10 + (tab_bar.width - 340) / 2
            y: 10
            title: "Camera Scan"
            selected: window.active_tab === 0
            onClicked: {
                window.active_tab = 0
                window.windowState.tab_changed(0)
            }
        }

        WindowTab {
            id: grid_tab
            objectName: "GridTab"
            x: camera_tab.x + 170
            y: 10
            title: "Grid Scan"
            selected: window.active_tab === 1
            onClicked: {
                window.active_tab = 1
                window.windowState.tab_changed(1)
            }
        }
    }

    // Both screens live as long as the window; the one not selected is neither drawn nor
    // reached by the pointer, and keeps its state.
    StackLayout {
        id: screen_area
        objectName: "ScreenArea"
        x: 0
        y: 50
        width: window.width
        height: Math.max(0, window.height - 50)
        currentIndex: window.active_tab

        CameraScanScreen {
            id: camera_screen
            objectName: "CameraScanScreen"
            camera_names: window.windowState.camera_names
            camera_frame: window.windowState.camera_frame
            camera_status: window.windowState.camera_status
            camera_codes: window.windowState.camera_codes
            camera_code_count: window.windowState.camera_code_count

            onCamera_selected: (position) => window.camera_picked(position)
            onCopy_text: (text) => window.windowState.copy_text(text)
            onStart_camera_scan: window.windowState.start_camera_scan()
            onTake_photo: window.windowState.take_photo()
        }

        GridScanScreen {
            id: grid_screen
            objectName: "GridScanScreen"
            camera_names: window.windowState.camera_names
            camera_frame: window.windowState.camera_frame
            grid_results: window.windowState.grid_results
            grid_status: window.windowState.grid_status
            grid_sheet_id: window.windowState.grid_sheet_id
            grid_drug_count: window.windowState.grid_drug_count

            onCamera_selected: (position) => window.camera_picked(position)
            onCopy_text: (text) => window.windowState.copy_text(text)
            onCopy_all: window.windowState.copy_all()
            onExport_pdf: window.windowState.export_pdf()
            onStart_sheet_scan: window.windowState.start_sheet_scan()
        }
    }

    // The camera choice is one value for both combo boxes. A screen may write its own
    // selected_camera when the user picks an entry, so the link is a Binding (which such a
    // write does not remove) plus the way back to the state.
    Binding {
        target: camera_screen
        property: "selected_camera"
        value: window.windowState.selected_camera
    }
    Binding {
        target: grid_screen
        property: "selected_camera"
        value: window.windowState.selected_camera
    }
    Connections {
        target: camera_screen
        function onSelected_cameraChanged() {
            window.windowState.selected_camera = camera_screen.selected_camera
        }
    }
    Connections {
        target: grid_screen
        function onSelected_cameraChanged() {
            window.windowState.selected_camera = grid_screen.selected_camera
        }
    }

    // A pick in either combo box: the shared position holds the new value before the program
    // hears of it.
    function camera_picked(position) {
        windowState.selected_camera = position
        windowState.camera_selected(position)
    }
}
