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
    readonly property int icon_size: tile ? Theme.row_icon_size : Theme.small_icon_size
    readonly property int pad_left: tile ? 0 : Theme.space_m
    readonly property int pad_right: tile ? 0 : Theme.button_padding_end

    implicitWidth: pad_left + (has_icon ? icon_size + content.spacing : 0) + caption.natural_width + pad_right
    implicitHeight: tile ? Theme.tile_button_height : Theme.control_height
    height: implicitHeight
    radius: tile ? Theme.card_radius : Theme.pill_radius
    border.width: 1
    border.color: Theme.outline
    state_color: caption_color
    Accessible.name: text

    Row {
        id: content
        objectName: "content"
        // Centred on whole pixels when the button is wider than its content.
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
                anchors.verticalCenter: parent.verticalCenter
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
