// A circular button showing one icon.
import QtQuick
import Holvane.Ui

ButtonBase {
    id: button

    property string icon
    property color icon_color: Theme.secondary_text
    property real icon_size: Theme.icon_size
    property real size: Theme.touch_size
    property string label

    width: size
    height: size
    implicitWidth: size
    implicitHeight: size
    radius: Theme.pill_radius
    state_color: Theme.primary_text
    Accessible.name: label

    Icon {
        objectName: "icon"
        x: (button.size - button.icon_size) / 2
        y: (button.size - button.icon_size) / 2
        width: button.icon_size
        height: button.icon_size
        name: button.icon
        tint: button.icon_color
    }
}
