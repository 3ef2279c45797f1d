// Where an item stands in its window, summed up its parent chain: read inside a binding, every
// ancestor's x and y become dependencies, so the binding follows any move of the item or a parent.
.pragma library

function of(item) {
    let x = 0;
    let y = 0;
    for (let it = item; it !== null; it = it.parent) {
        x += it.x;
        y += it.y;
    }
    return Qt.point(x, y);
}
