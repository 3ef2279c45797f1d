// A warning banner's badge: the warning sign, tinted, on a rounded square of the banner's colour.
import QtQuick
import Holvane.Ui

Rectangle {
    id: badge

    property color tint

    width: Theme.badge_size
    height: Theme.badge_size
    radius: Theme.panel_radius

    Icon {
        anchors.centerIn: parent
        width: Theme.badge_icon_size
        height: Theme.badge_icon_size
        name: "warning"
        tint: badge.tint
    }
}
