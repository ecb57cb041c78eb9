import { visibleLength as length } from '../frame/text';

// The sign-up form's checks, in the order the screen runs them; the first failure is shown.
export interface SignUpForm {
  name: string;
  surname: string;
  birthdate: string; // yyyy-mm-dd from the date field
  password: string;
  confirm: string;
  agreed: boolean;
}

export function ageOn(birth: Date, today: Date): number {
  let age = today.getFullYear() - birth.getFullYear();
  const before = today.getMonth() < birth.getMonth() || (today.getMonth() === birth.getMonth() && today.getDate() < birth.getDate());
  if (before) age -= 1;
  return age;
}

export function checkSignUp(f: SignUpForm, today = new Date()): string | null {
  if (length(f.name) > 12 || length(f.surname) > 12) return 'Name and Surname should be less than 12 characters';
  if (!f.agreed) return 'You must agree to the Terms & Conditions.';
  if (f.password.length < 6) return 'Password must be at least 6 characters.';
  if (f.password !== f.confirm) return 'Password does not match.';
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(f.birthdate);
  const birth = m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
  if (!birth || Number.isNaN(birth.getTime()) || birth.getMonth() !== Number(m![2]) - 1) return 'Please enter a valid birthdate.';
  if (ageOn(birth, today) < 13) return "You're under 13!";
  return null;
}
