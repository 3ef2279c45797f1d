// The destructive action of the confirmations: a light-red pill with a dark red caption, as wide
// as its caption plus 20 px on each side. It has no disabled state.
import QtQuick
import Holvane.Ui

ButtonBase {
    id: button

    property string text

    implicitWidth: Theme.button_padding_end + caption.natural_width + Theme.button_padding_end
    implicitHeight: Theme.control_height
    width: implicitWidth
    height: Theme.control_height
    radius: Theme.pill_radius
    color: Theme.error
    state_color: Theme.on_danger
    Accessible.name: text

    Item {
        objectName: "content"
        anchors.fill: parent
        clip: true

        Caption {
            id: caption
            objectName: "caption"
            x: Math.round((button.width - width) / 2)
            width: natural_width
            height: button.height
            text: button.text
            color: Theme.on_danger
        }
    }
}
