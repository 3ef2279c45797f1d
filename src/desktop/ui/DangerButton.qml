// The destructive action of the confirmations: a light-red pill with a dark red caption, as wide
// as its caption plus 20 px on each side. It has no disabled state.
import QtQuick
import Holvane.Ui

ButtonBase {
    id: button

    property string text

    implicitWidth: caption.natural_width + 40
    implicitHeight: 40
    width: implicitWidth
    height: 40
    radius: 999
    color: "#F3A69E"
    state_color: "#2C0C09"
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
            color: "#2C0C09"
        }
    }
}
