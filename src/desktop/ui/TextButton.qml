// A borderless button in the accent colour; only its tint shows hover and press. The compact
// form is 18 high with a 13 px caption.
import QtQuick
import Holvane.Ui

ButtonBase {
    id: button

    property string text
    property string icon
    property bool compact: false
    readonly property bool has_icon: icon !== ""
    readonly property int pad: compact ? 0 : Theme.space_m

    implicitWidth: pad + (has_icon ? Theme.small_icon_size + content.spacing : 0) + caption.natural_width + pad
    implicitHeight: compact ? Theme.small_icon_size : Theme.control_height
    height: implicitHeight
    radius: compact ? Theme.link_radius : Theme.pill_radius
    state_color: Theme.accent
    Accessible.name: text

    Row {
        id: content
        objectName: "content"
        // Centred on whole pixels when the button is wider than its content.
        x: button.pad + Math.max(0, Math.floor((button.width - button.implicitWidth) / 2))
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
                tint: Theme.accent
            }
        }

        Caption {
            id: caption
            objectName: "caption"
            width: natural_width
            height: button.height
            text: button.text
            color: Theme.accent
            font.pixelSize: button.compact ? Theme.small_size : Theme.body_size
            font.letterSpacing: button.compact ? 0 : Theme.label_spacing
        }
    }
}
