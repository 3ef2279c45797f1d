// A QR image magnified by a whole number and centred, nearest-neighbour. The width alone sets the
// scale; a code wider than the view overhangs it, unclipped.
import QtQuick
import Holvane.Ui

Item {
    id: view

    property alias source: code.image
    property string label

    readonly property int source_width: code.source_width
    readonly property int source_height: code.source_height
    readonly property int scale_factor: source_width === 0 ? 1
        : Math.max(1, Math.floor(Math.min(view.width, view.height) / source_width))

    QrItem {
        id: code
        objectName: "code"
        x: Math.floor((view.width - width) / 2)
        y: Math.floor((view.height - height) / 2)
        width: view.scale_factor * view.source_width
        height: view.scale_factor * view.source_height
        Accessible.role: Accessible.Graphic
        Accessible.name: view.label
    }
}
