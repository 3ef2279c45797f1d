// A secondary action: a pill with a grey border, or in the tile form a taller rounded rectangle
// with accent caption and icon.
import QtQuick
import Holvane.Ui

ButtonBase {
    id: button

    property string text
    property string icon
    property bool tile: false
    readonly property bool has_icon: icon !== ""
    readonly property color caption_color: tile ? Theme.accent : Theme.primary_text
    readonly property int icon_size: tile ? 20 : 18
    readonly property int pad_left: tile ? 0 : 12
    readonly property int pad_right: tile ? 0 : 20

    implicitWidth: pad_left + (has_icon ? icon_size + 8 : 0) + caption.natural_width + pad_right
    implicitHeight: tile ? 64 : 40
    height: implicitHeight
    radius: tile ? Theme.card_radius : Theme.pill_radius
    border.width: 1
    border.color: Theme.outline
    state_color: caption_color
    Accessible.name: text

    Row {
        objectName: "content"
        x: button.pad_left + Math.max(0, Math.floor((button.width - button.implicitWidth) / 2))
        height: button.height
        spacing: Theme.space_s
        // Present only while there is an icon; the row leaves out an invisible slot and its spacing.
        Item {
            objectName: "icon_slot"
            visible: button.has_icon
            width: visible ? button.icon_size : 0
            height: button.height

            Icon {
                objectName: "icon"
                y: Math.max(button.height - button.icon_size, 0) / 2
                width: button.icon_size
                height: button.icon_size
                name: button.icon
                tint: button.caption_color
            }
        }

        Caption {
            id: caption
            objectName: "caption"
            width: natural_width
            height: button.height
            text: button.text
            color: button.caption_color
        }
    }
}
