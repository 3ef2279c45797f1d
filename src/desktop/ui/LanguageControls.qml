// Placeholder for the language pill and the About button; keeps their interface.
import QtQuick
import Holvane.Ui

Item {
    id: controls

    property string language_name
    property string language_label
    property bool menu_open
    readonly property point pill_position: pill.mapToItem(null, 0, 0)
    readonly property real pill_right: pill_position.x + pill.width

    signal toggle_menu()
    signal open_about()

    function focus_pill() {
        pill.take_focus();
    }

    implicitWidth: pill.width + 12 + 32
    implicitHeight: 48

    TextButton {
        id: pill
        objectName: "pill"
        y: 4
        text: controls.language_name
        icon: "globe"
        onClicked: controls.toggle_menu()
    }
    IconButton {
        objectName: "info_button"
        x: pill.width + 12 - 8
        icon: "info"
        label: Strings.about_title
        onClicked: controls.open_about()
    }
}
