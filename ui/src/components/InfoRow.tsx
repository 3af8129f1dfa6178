/**
 * One line of the dashboard's facts: label at the left, the value at the right on one line (cut
 * with an ellipsis, whole in the tooltip), or, with `wrap`, on as many lines as it needs and
 * selectable.
 */
export function InfoRow({
  label,
  value,
  wrap = false,
}: {
  label: string;
  value: string;
  wrap?: boolean;
}) {
  return (
    <div className={wrap ? "row wrap" : "row"}>
      <dt>{label}</dt>
      <dd title={value}>{value}</dd>
    </div>
  );
}
