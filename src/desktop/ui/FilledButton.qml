// The primary action: a fully rounded pill, light green with a dark caption by default.
import QtQuick
import Holvane.Ui

ButtonBase {
    id: button

    property string text
    property string icon
    property string label
    property color fill_color: Theme.accent
    property color text_color: Theme.on_accent
    readonly property bool has_icon: icon !== ""

    implicitWidth: Theme.space_l + (has_icon ? Theme.small_icon_size + content.spacing : 0) + caption.natural_width
                   + Theme.button_padding_end
    implicitHeight: Theme.control_height
    height: Theme.control_height
    radius: Theme.pill_radius
    color: fill_color
    state_color: text_color
    Accessible.name: label

    Row {
        id: content
        objectName: "content"
        // Centred on whole pixels when the button is wider than its content.
        x: Theme.space_l + Math.max(0, Math.floor((button.width - button.implicitWidth) / 2))
        height: button.height
        spacing: Theme.space_s
        // Present only while there is an icon; the row leaves out an invisible slot and its spacing.
        Item {
            objectName: "icon_slot"
            visible: button.has_icon
            width: visible ? Theme.small_icon_size : 0
            height: button.height

            Icon {
                objectName: "icon"
                anchors.verticalCenter: parent.verticalCenter
                width: Theme.small_icon_size
                height: Theme.small_icon_size
                name: button.icon
                tint: button.text_color
            }
        }

        Caption {
            id: caption
            objectName: "caption"
            width: natural_width
            height: button.height
            text: button.text
            color: button.text_color
        }
    }
}
