// An outlined pill with a caption and a chevron that turns over while `expanded`.
import QtQuick
import Holvane.Ui

ButtonBase {
    id: button

    property string text
    property string label
    property bool expanded: false

    implicitWidth: caption.natural_width + 52
    implicitHeight: 40
    height: 40
    radius: Theme.pill_radius
    border.width: 1
    border.color: Theme.outline
    state_color: Theme.primary_text
    Accessible.name: label
    // Qt Quick 6.4 has no expandable state: the expanded flag is the accessible checked state.
    Accessible.checkable: true
    Accessible.checked: expanded

    Row {
        objectName: "content"
        x: 16 + Math.max(0, Math.floor((button.width - button.implicitWidth) / 2))
        height: 40
        spacing: Theme.space_s
        Caption {
            id: caption
            objectName: "caption"
            width: natural_width
            height: 40
            text: button.text
            color: Theme.primary_text
        }

        Item {
            width: 16
            height: 40

            Icon {
                objectName: "chevron"
                y: 12
                width: 16
                height: 16
                rotation: button.expanded ? 180 : 0
                name: "chevron-down"
                tint: Theme.secondary_text
            }
        }
    }
}
