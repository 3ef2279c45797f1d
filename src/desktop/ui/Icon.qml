// One icon of the set, drawn at the item's size in `tint`.
import QtQuick
import Holvane.Ui

Image {
    property string name
    property color tint: Theme.icon_stroke

    source: name !== "" ? "image://icons/" + name + "/" + tint.toString().substring(1) : ""
    sourceSize: Qt.size(width, height)
    smooth: true
    // Drawn afresh for each element that shows it, from the program's own resources.
    cache: false
    fillMode: Image.Stretch
    Accessible.ignored: true
}
