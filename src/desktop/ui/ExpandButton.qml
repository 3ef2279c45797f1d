// An outlined pill with a caption and a chevron that turns over while `expanded`.
import QtQuick
import Holvane.Ui

ButtonBase {
    id: button

    property string text
    property string label
    property bool expanded: false

    // 16 px before the caption, the spacing and the 16 px chevron after it, 12 px to the edge.
    implicitWidth: Theme.space_l + caption.natural_width + content.spacing + chevron_slot.width + Theme.space_m
    implicitHeight: Theme.control_height
    height: Theme.control_height
    radius: Theme.pill_radius
    border.width: 1
    border.color: Theme.outline
    state_color: Theme.primary_text
    Accessible.name: label
    // Qt Quick 6.4 has no expandable state: the expanded flag is the accessible checked state.
    Accessible.checkable: true
    Accessible.checked: expanded

    Row {
        id: content
        objectName: "content"
        // Centred on whole pixels when the button is wider than its content.
        x: Theme.space_l + Math.max(0, Math.floor((button.width - button.implicitWidth) / 2))
        height: button.height
        spacing: Theme.space_s
        Caption {
            id: caption
            objectName: "caption"
            width: natural_width
            height: button.height
            text: button.text
            color: Theme.primary_text
        }

        Item {
            id: chevron_slot
            width: Theme.chevron_size
            height: button.height

            Icon {
                objectName: "chevron"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                height: parent.width
                rotation: button.expanded ? 180 : 0
                name: "chevron-down"
                tint: Theme.secondary_text
            }
        }
    }
}
