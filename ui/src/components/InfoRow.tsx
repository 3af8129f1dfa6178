/** One line of the dashboard's facts: label at the left, the value at the right on one line. */
export function InfoRow({ label, value }: { label: string; value: string }) {
  return (
    <div className="row">
      <dt>{label}</dt>
      <dd title={value}>{value}</dd>
    </div>
  );
}
